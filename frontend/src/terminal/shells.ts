/** Shells offered for new terminals (id, name, badge, command). */
export interface ShellType {
  id: string;
  name: string;
  badge: string;
  /** Empty: the default shell, which starts as the user's login shell. */
  command: string;
}

export const SHELL_TYPES: readonly ShellType[] = [
  { id: "login", name: "Login shell", badge: "Login", command: "" },
  { id: "bash", name: "Bash", badge: "Bash", command: "bash" },
  { id: "zsh", name: "Zsh", badge: "Zsh", command: "zsh" },
  { id: "fish", name: "Fish", badge: "Fish", command: "fish" },
  { id: "ssh", name: "SSH Connection", badge: "SSH", command: "ssh" },
];

/** Why the shells marked missing cannot be chosen. */
export const MISSING_SHELL_TEXT = "Shells marked Not installed were not found on this computer.";

/**
 * The commands of the shells offered by name that the machine lacks, from one
 * `terminal_shells` reply; an unreadable reply marks none (the terminal then
 * says itself that its shell is not installed).
 */
export function missingShells(reply: unknown): Set<string> {
  const out = new Set<string>();
  if (!Array.isArray(reply)) return out;
  for (const entry of reply) {
    if (entry && typeof entry === "object" && (entry as { installed?: unknown }).installed === false) {
      const command = (entry as { command?: unknown }).command;
      if (typeof command === "string") out.add(command);
    }
  }
  return out;
}
