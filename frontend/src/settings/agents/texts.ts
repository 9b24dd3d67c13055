// The texts the agent and MCP settings tabs compute from their state.
import { updateAvailable, type CliStatus } from "../../stores/agentCliStore";
import { isValidTokenVariable, validateMcpUrl } from "../../stores/mcpServersStore";

/** Where the running server's token is kept, as mcp_status reports it (null while stopped). */
export type McpTokenStorage = "keyring" | "awaitingKeyring" | "noStore" | "notKept" | "rotationNotKept";

/*
 * The line under the local server while its token lives in memory says why, and what becomes of a client given that
 * token once the keyring can keep one. The keyring then keeps it, unless it holds the MCP token of an earlier run
 * (mcp_status's earlierTokenStored: true, false, or null when that is not known): then that token is served again,
 * and the token shown works only until the server stops.
 */

/** No credential store can be reached; none that holds an earlier run's token will be. */
export const MCP_TOKEN_NOT_REMEMBERED =
  "No credential store can be reached, so the MCP token is kept in memory for now. It is kept in one as soon as one " +
  "can be reached; if none can be reached when the server starts again, agents get a new token then.";

/** No credential store can be reached, and whether it holds an earlier run's token is not known. */
export const MCP_TOKEN_NOT_REMEMBERED_MAYBE_EARLIER =
  "No credential store can be reached, so the MCP token is kept in memory for now. It is kept in one as soon as one " +
  "can be reached, unless that one holds the MCP token of an earlier run: the server then serves that token again, " +
  "and agents given this one lose access when the server starts again. If none can be reached when the server " +
  "starts again, agents get a new token then.";

/** A credential store out of reach when the server started came back holding an earlier run's token. */
export const MCP_TOKEN_NOT_REMEMBERED_EARLIER =
  "No credential store could be reached, so the MCP token is kept in memory, and it will not be kept: the keyring " +
  "holds the MCP token of an earlier run, which the server serves again as soon as the keyring can be used. The " +
  "token shown here works only until the server stops: agents given it lose access when the server starts again.";

/** The keyring has not answered (it may show its password prompt), and holds no earlier run's token. */
export const MCP_TOKEN_AWAITS_KEYRING =
  "The keyring has not answered yet, so the MCP token is kept in memory. As soon as the keyring answers unlocked " +
  "(its password prompt answered), the token is kept in it.";

/** The keyring has not answered, and whether it holds an earlier run's token is not known. */
export const MCP_TOKEN_AWAITS_KEYRING_MAYBE_EARLIER =
  "The keyring has not answered yet, so the MCP token is kept in memory. As soon as the keyring answers unlocked " +
  "(its password prompt answered), the token is kept in it, unless the keyring holds the MCP token of an earlier " +
  "run: the server then serves that token again, and agents given this one lose access when the server starts again.";

/** The keyring has not answered, and holds an earlier run's token. */
export const MCP_TOKEN_AWAITS_KEYRING_EARLIER =
  "The keyring has not answered yet, so the MCP token is kept in memory, and it will not be kept: the keyring holds " +
  "the MCP token of an earlier run, which the server serves again as soon as the keyring answers unlocked (its " +
  "password prompt answered). The token shown here works only until the server stops: agents given it lose access " +
  "when the server starts again.";

/** The keyring is locked (or not created yet), and holds no earlier run's token. */
export const MCP_TOKEN_NOT_KEPT =
  "The keyring is locked (or not created yet), so the MCP token is kept in memory for now. It is kept in the " +
  "keyring as soon as the keyring is unlocked or created, whatever unlocks it (a key saved or read here, another " +
  "program); until then, agents given it lose access when the server starts again.";

/** The keyring is locked, and whether it holds an earlier run's token is not known. */
export const MCP_TOKEN_NOT_KEPT_MAYBE_EARLIER =
  "The keyring is locked (or not created yet), so the MCP token is kept in memory for now. It is kept in the " +
  "keyring as soon as the keyring is unlocked or created, whatever unlocks it (a key saved or read here, another " +
  "program), unless the keyring holds the MCP token of an earlier run: the server then serves that token again. " +
  "Until this token is kept, agents given it lose access when the server starts again.";

/** The keyring is locked, and holds an earlier run's token. */
export const MCP_TOKEN_NOT_KEPT_EARLIER =
  "The keyring is locked, so the MCP token is kept in memory, and it will not be kept: the keyring holds the MCP " +
  "token of an earlier run, which the server serves again as soon as the keyring is unlocked, whatever unlocks it " +
  "(a key saved or read here, another program). The token shown here works only until the server stops: agents " +
  "given it lose access when the server starts again.";

/** Shown while the keyring is locked (or not created yet) and a regenerated token lives in memory. */
export const MCP_TOKEN_ROTATION_NOT_KEPT =
  "The keyring is locked (or not created yet), so the regenerated MCP token is kept in memory for now. It is kept " +
  "in the keyring as soon as the keyring is unlocked or created, whatever unlocks it (a key saved or read here, " +
  "another program); until then, the next start makes a new token, which your agents then need. The token it " +
  "replaced stays refused.";

/** Shown while Regenerate waits for the user at the keyring's password prompt. */
export const MCP_ROTATION_AT_PROMPT = "Answer the keyring's password prompt to keep the new token";

/**
 * A new MCP token (a Regenerate's, or a start's) an earlier run ended before the keyring answered: `checked` when the
 * keyring was looked at and does not hold it (the token shown before that close was not kept), else not looked at yet.
 * `accepted`: whether the running server takes that token now (false: it runs on another one, the token shown here, and
 * refuses that one whatever the keyring holds; null while the server is stopped or when that is not known).
 */
export function mcpTokenNotKeptNote(at: number, checked: boolean, accepted: boolean | null = null): string {
  const when = new Date(at).toLocaleString();
  if (accepted === false && !checked) {
    return `The MCP token made on ${when} is not the one in use: Quorvelle closed before the keyring answered it, and the server now runs on the token shown here. Agents given the token made on ${when} are refused; give them the token shown here. If the keyring kept that token after all, the server takes it again once the keyring can be read.`;
  }
  if (accepted === true) {
    return checked
      ? `The MCP token made on ${when} was not kept: Quorvelle closed before the keyring answered, and the keyring does not hold it. The server takes it until it stops; agents given it are refused after that, so give them the token shown here.`
      : `Quorvelle closed before the keyring answered the MCP token made on ${when}. The server takes that token, so agents given it are served; whether the keyring kept it is checked once it can be read.`;
  }
  return checked
    ? `The MCP token made on ${when} was not kept: Quorvelle closed before the keyring answered, and the keyring does not hold it. Agents given that token are refused; give them the token shown here.`
    : `Quorvelle closed before the keyring answered the MCP token made on ${when}. Whether the keyring kept that token is checked once it can be read; if it did not, agents given that token are refused and need the token shown here.`;
}

/** Shown when the keyring answered late holding the token of an earlier run. */
export const MCP_EARLIER_TOKEN_ACCEPTED =
  "The keyring holds the MCP token of an earlier run: the server accepts it again and the connection details show " +
  "it. Agents started before the keyring answered keep their token until the server stops.";

/** The notes for a token in memory: when the keyring holds no earlier run's token, one, or when that is not known. */
const IN_MEMORY_NOTES = {
  awaitingKeyring: [MCP_TOKEN_AWAITS_KEYRING, MCP_TOKEN_AWAITS_KEYRING_EARLIER, MCP_TOKEN_AWAITS_KEYRING_MAYBE_EARLIER],
  notKept: [MCP_TOKEN_NOT_KEPT, MCP_TOKEN_NOT_KEPT_EARLIER, MCP_TOKEN_NOT_KEPT_MAYBE_EARLIER],
  noStore: [MCP_TOKEN_NOT_REMEMBERED, MCP_TOKEN_NOT_REMEMBERED_EARLIER, MCP_TOKEN_NOT_REMEMBERED_MAYBE_EARLIER],
} as const;

/**
 * The line under the local server about where its token is kept, or null when there is nothing to say.
 * `earlierTokenStored`: whether the keyring holds an earlier run's token that it keeps in place of the token in
 * memory (null: not known).
 */
export function mcpTokenNote(
  storage: McpTokenStorage | null, earlierTokenAccepted: boolean, earlierTokenStored: boolean | null,
): string | null {
  switch (storage) {
    case "awaitingKeyring":
    case "notKept":
    case "noStore": {
      const [kept, earlier, unknown] = IN_MEMORY_NOTES[storage];
      return earlierTokenStored === null ? unknown : earlierTokenStored ? earlier : kept;
    }
    case "rotationNotKept":
      // The rotation refuses whatever the keyring holds: it is given this token.
      return MCP_TOKEN_ROTATION_NOT_KEPT;
    case "keyring":
      return earlierTokenAccepted ? MCP_EARLIER_TOKEN_ACCEPTED : null;
    default:
      return null;
  }
}

/** "5 models: a, b, c, d +1"; empty for no models. */
export function modelsLine(models: readonly unknown[] | undefined): string {
  if (!models || models.length === 0) return "";
  const ids = models.map(String);
  const rest = ids.length > 4 ? ` +${ids.length - 4}` : "";
  return `${ids.length} models: ${ids.slice(0, 4).join(", ")}${rest}`;
}

/** "Installed · v1.2", "Installed · version unknown" or "Not installed". */
export function installedBadge(status: CliStatus): string {
  // Without the shell's PATH the CLI may be installed all the same: not found is all that is known.
  if (!status.installed) return status.shellDidNotAnswer ? "Not found" : "Not installed";
  return status.version ? `Installed · v${status.version}` : "Installed · version unknown";
}

/** The update badge of a CLI row, or empty when there is no update. */
export function updateBadge(status: CliStatus, latest: string | undefined): string {
  return updateAvailable(status, latest) && latest ? `Update available · v${latest}` : "";
}

/** The header badge: "1 update available", "3 updates available"; empty for none. */
export function updatesCountBadge(statuses: readonly CliStatus[], latest: Record<string, string>): string {
  const n = statuses.filter((s) => updateAvailable(s, latest[s.key])).length;
  if (n === 0) return "";
  return `${n} ${n === 1 ? "update" : "updates"} available`;
}

export interface SyncReport {
  key: string;
  status: "written" | "unchanged" | "skipped" | "manual" | "error";
  installed: boolean;
  message: string;
  configPath?: string;
}

/** "Agent CLIs: 2 updated, 1 up to date, 4 skipped." from the reports of one sync. */
export function syncSummary(reports: readonly SyncReport[]): string {
  const words: Array<[SyncReport["status"], string]> = [
    ["written", "updated"], ["unchanged", "up to date"], ["manual", "need manual setup"], ["skipped", "skipped"], ["error", "failed"],
  ];
  const parts = words
    .map(([status, word]) => [reports.filter((r) => r.status === status).length, word] as const)
    .filter(([n]) => n > 0)
    .map(([n, word]) => `${n} ${word}`);
  return `Agent CLIs: ${parts.join(", ")}.`;
}

export const ADD_SERVER_TEXTS = {
  noUrl: "Enter the server URL.",
  noCommand: "Enter the command that starts the server.",
  badVariable: "The token variable name may only use capital letters, digits and _ (e.g. MY_SERVER_TOKEN).",
} as const;

/** Why the add form refuses its fields, or undefined when the server may be added. */
export function addServerProblem(transport: "http" | "stdio", endpoint: string, variable: string): string | undefined {
  const url = endpoint.trim();
  const name = variable.trim();
  if (!url) return transport === "http" ? ADD_SERVER_TEXTS.noUrl : ADD_SERVER_TEXTS.noCommand;
  if (transport === "stdio") return undefined;
  const problem = validateMcpUrl(url);
  if (problem) return problem;
  if (name && !isValidTokenVariable(name)) return ADD_SERVER_TEXTS.badVariable;
  return undefined;
}

export interface PreviewFields {
  executable: string;
  systemPrompt: string;
  model: string;
}

/** The command template with the sample values put in; unknown words stay as written. */
export function templatePreview(template: string, fields: PreviewFields): string {
  const samples: Record<string, string> = {
    executable: fields.executable || "claude",
    projectDir: "/home/user/my-project",
    taskTitle: "Fix login bug",
    taskDescription: "Users cannot log in with SSO",
    systemPrompt: fields.systemPrompt || "(none)",
    model: fields.model || "claude-sonnet-4-6",
  };
  const source = template === "" ? "{executable}" : template;
  return source.replace(/\{(\w+)\}/g, (whole, word: string) => (Object.hasOwn(samples, word) ? samples[word] : whole));
}
