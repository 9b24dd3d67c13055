// One builder of the ssh command line for every caller. The result is typed
// into a POSIX shell, so every user-supplied word is single-quoted.

export interface SshTarget {
  host: string;
  port?: string;
  username?: string;
  postConnectCommand?: string;
}

const NAME = /^[A-Za-z0-9._-]+$/;

/** Single-quotes a word for a POSIX shell ('it'\''s'). */
export function shellQuote(word: string): string {
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

/** Why the host or user name cannot be used, or undefined when both are fine. */
export function sshTargetProblem(t: Pick<SshTarget, "host" | "username">): string | undefined {
  const host = t.host.trim();
  const user = (t.username ?? "").trim();
  if (host.length < 1 || host.length > 253 || !NAME.test(host)) return "Enter a host name.";
  if (host.startsWith("-")) return "A host name cannot start with a hyphen.";
  if (user.length > 64 || (user !== "" && !NAME.test(user))) return "Enter a valid user name.";
  if (user.startsWith("-")) return "A user name cannot start with a hyphen.";
  return undefined;
}

/**
 * `ssh [-p PORT] [-t] -- [user@]host ['post-connect command']`. `--` ends the
 * options so the destination can never be read as one; `-t` gives the remote
 * command a terminal. Throws the problem text for an unusable host or user.
 */
export function buildSshCommand(t: SshTarget): string {
  const problem = sshTargetProblem(t);
  if (problem) throw new Error(problem);
  const host = t.host.trim();
  const user = (t.username ?? "").trim();
  const port = (t.port ?? "").trim();
  const post = (t.postConnectCommand ?? "").trim();
  const parts = ["ssh"];
  if (port && port !== "22" && /^\d+$/.test(port)) parts.push("-p", port);
  if (post) parts.push("-t");
  parts.push("--", user ? `${user}@${host}` : host);
  if (post) parts.push(shellQuote(post));
  return parts.join(" ");
}
