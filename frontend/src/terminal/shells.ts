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
