// The page's only road to the back end. The window shell injects a frozen
// `window.__QUORVELLE_IPC__` with two primitives; this module wraps them into
// `window.desktopAPI` (one namespace per command area), the dictation object
// `voiceApi`, and the `invoke` wrapper that page chunks use for the few
// commands outside both objects.
//
// The bridge adds no logic: it renames parameters into the command's JSON
// keys, passes replies and rejections through untouched, and unpacks event
// payloads into callback arguments.

/** Removes a listener registered with the shell. */
export type Remover = () => void;

/** The primitives the window shell injects at document start. */
export interface ShellIpc {
  /** Runs a named command; rejects with the back end's plain error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Listens to a named event from any window; the handler receives the event's JSON payload. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Remover>;
}

export type Unsubscribe = () => void;
type Args = Record<string, unknown>;
type AnyReply = any; // eslint-disable-line @typescript-eslint/no-explicit-any

declare global {
  interface Window {
    __QUORVELLE_IPC__?: ShellIpc;
    desktopAPI?: DesktopApi;
  }
}

/** Key of the marker property that tells our bridge from a stub. */
export const BRIDGE_MARKER: unique symbol = Symbol.for("quorvelle.desktopBridge") as never;

function shellIpc(): ShellIpc | undefined {
  if (typeof window === "undefined") return undefined;
  const ipc = window.__QUORVELLE_IPC__;
  if (ipc && typeof ipc.invoke === "function" && typeof ipc.listen === "function") return ipc;
  return undefined;
}

/** Drops keys whose value is `undefined`, so the back end reads them as not given. */
function definedOnly(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

/**
 * Invokes a named command through the shell. Rejects with the back end's text
 * (or "Desktop bridge unavailable" outside the shell, where no page should call it).
 */
export function invoke<T = AnyReply>(cmd: string, args: Args = {}): Promise<T> {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(new Error("Desktop bridge unavailable"));
  return ipc.invoke(cmd, definedOnly(args)) as Promise<T>;
}

/**
 * A subscription that can be cancelled synchronously even while the shell's
 * registration is still pending: events arriving after the cancel are dropped,
 * and a remover that resolves late is called at once.
 */
export function guardedListen(event: string, deliver: (payload: unknown) => void): Unsubscribe {
  let closed = false;
  let remover: Remover | null = null;
  const ipc = shellIpc();
  if (ipc) {
    let pending: Promise<Remover>;
    try {
      pending = ipc.listen(event, (payload) => {
        if (!closed) deliver(payload);
      });
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending.then(
      (r) => {
        if (closed) r();
        else remover = r;
      },
      (err) => {
        console.error(`[desktopBridge] failed to listen for "${event}"`, err);
      },
    );
  }
  return () => {
    if (closed) return;
    closed = true;
    const r = remover;
    remover = null;
    if (r) r();
  };
}

function rawListen(event: string, deliver: (payload: unknown) => void): Promise<Remover> {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(new Error("Desktop bridge unavailable"));
  return ipc.listen(event, deliver);
}

const field = (p: unknown, key: string): AnyReply =>
  p !== null && typeof p === "object" ? (p as Record<string, unknown>)[key] : undefined;

/**
 * Keyring changes a close waits for: what the user calls each, their keyring entries (in the same order; empty when
 * not given), and the close's longest wait for them.
 */
export interface KeyringWait {
  changes: string[];
  entries: string[];
  seconds: number;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((c): c is string => typeof c === "string") : []);

const keyringWaitOf = (p: unknown): KeyringWait => {
  const changes = texts(field(p, "keyringChanges"));
  const entries = texts(field(p, "keyringEntries"));
  const seconds = field(p, "keyringWaitSeconds");
  return {
    changes,
    entries: entries.length === changes.length ? entries : [],
    seconds: typeof seconds === "number" && seconds > 0 ? seconds : 0,
  };
};

function buildBridge() {
  const call = (cmd: string, args: Args = {}) => invoke(cmd, args);
  return {
    chat: {
      send: (request: unknown) => call("chat_send", { request }),
      cancel: (id: string) => call("chat_cancel", { id }),
    },
    terminal: {
      /** `cols` and `rows`: the grid the view shows, so the program starts at the size it is shown at. */
      create: (id: string, cwd: string | null | undefined, command: string | null | undefined,
        options?: { label?: string; workspaceId?: string; cols?: number; rows?: number }) =>
        call("terminal_create", {
          id, cwd, command, label: options?.label, workspaceId: options?.workspaceId,
          ...(options?.cols && options?.rows ? { cols: options.cols, rows: options.rows } : {}),
        }),
      /** `answer`: the emulator's answer to a query of the program, not typed input. */
      write: (id: string, data: string, answer = false) =>
        call("terminal_write", answer ? { id, data, answer } : { id, data }),
      resize: (id: string, cols: number, rows: number) => call("terminal_resize", { id, cols, rows }),
      kill: (id: string) => call("terminal_kill", { id }),
      /** The live terminal ids; with `views`, only those the page created for its terminal views. */
      list: (options?: { views?: boolean }) => call("terminal_list", options?.views ? { views: true } : {}),
      /** [{command, installed}] for each shell offered by name (bash, zsh, fish): whether it is on the terminals' PATH. */
      shells: () => call("terminal_shells"),
      onData: (cb: (id: string, data: string) => void) =>
        guardedListen("terminal:data", (p) => cb(field(p, "id"), field(p, "data"))),
      /** `stopped` is true when the user ended the terminal (closed, killed, stopped with the rest). */
      onExit: (cb: (id: string, exitCode: number | null, stopped: boolean) => void) =>
        guardedListen("terminal:exit", (p) => cb(field(p, "id"), field(p, "exitCode"), field(p, "stopped") === true)),
      onMessage: (cb: (payload: AnyReply) => void) => guardedListen("terminal:message", (p) => cb(p)),
    },
    window: {
      minimize: () => call("window_minimize"),
      maximize: () => call("window_maximize"),
      close: () => call("window_close"),
      confirmClose: () => call("window_confirm_close"),
      setUnsavedEdits: (unsaved: boolean) => call("window_set_unsaved_edits", { unsaved }),
      openExternal: (url: string) => call("window_open_external", { url }),
      /**
       * {success, text}: the clipboard's text from any owner, as the window's text fields paste it;
       * with "primary", the primary selection's (the text last selected, which a middle click pastes).
       */
      readClipboardText: (selection: "clipboard" | "primary" = "clipboard") =>
        call("clipboard_read_text", selection === "primary" ? { selection } : {}),
      /**
       * `mcpTerminalCount`: how many of the running terminals MCP clients (agents) created; no view shows them.
       * `keyring`: the changes still waiting for the keyring's answer (what the user calls each) and how long
       * a confirmed close waits for them.
       */
      onCloseRequest: (cb: (runningCount: number, mcpTerminalCount: number, keyring: KeyringWait) => void) =>
        guardedListen("app:close-request", (p) =>
          cb(field(p, "runningCount"), field(p, "mcpTerminalCount") ?? 0, keyringWaitOf(p))),
      /** A confirmed close waits for the keyring's answer to these changes before the window goes. */
      onCloseWaiting: (cb: (keyring: KeyringWait) => void) => guardedListen("app:close-waiting", (p) => cb(keyringWaitOf(p))),
    },
    system: {
      getInfo: () => call("system_get_info"),
    },
    storage: {
      save: (key: string, data: unknown) => call("storage_save", { key, data }),
      load: (key: string) => call("storage_load", { key }),
      list: () => call("storage_list"),
      delete: (key: string) => call("storage_delete", { key }),
    },
    dialog: {
      openDirectory: () => call("dialog_open_directory"),
      registerDirectory: (dirPath: string) => call("dialog_register_directory", { dirPath }),
    },
    secrets: {
      save: (key: string, value: string) => call("secrets_save", { key, value }),
      load: (key: string) => call("secrets_load", { key }),
      delete: (key: string) => call("secrets_delete", { key }),
      list: () => call("secrets_list"),
      status: () => call("secrets_status"),
      /**
       * Lines of the report of keyring changes an earlier run left unanswered, dismissed: each as the user was shown
       * it ({entry, at}), or an entry's name (every line of that entry); `more`: the number of changes the record
       * could not list was shown too.
       */
      dismissUnfinished: (entries: (string | { entry: string; at: number })[], more = false) =>
        call("secrets_dismiss_unfinished", more ? { entries, more } : { entries }),
    },
    account: {
      save: (account: unknown) => call("account_save", { account }),
      load: () => call("account_load"),
      delete: () => call("account_delete"),
    },
    file: {
      read: (filePath: string, encoding?: string, scopeRoot?: string) =>
        call("file_read", { filePath, encoding, scopeRoot }),
      write: (filePath: string, content: string, encoding?: string) =>
        call("file_write", { filePath, content, encoding }),
      list: (dirPath: string) => call("file_list", { dirPath }),
      stat: (filePath: string) => call("file_stat", { filePath }),
      exists: (filePath: string) => call("file_exists", { filePath }),
      mkdir: (dirPath: string) => call("file_mkdir", { dirPath }),
      delete: (filePath: string) => call("file_delete", { filePath }),
      rename: (oldPath: string, newPath: string) => call("file_rename", { oldPath, newPath }),
    },
    update: {
      check: () => call("update_check"),
      download: () => call("update_download"),
      // On success the process is replaced by the new build: there is no reply to wait for.
      install: (): void => {
        call("update_install").catch((err) => console.error("[desktopBridge] update_install failed", err));
      },
      onAvailable: (cb: (info: AnyReply) => void) => guardedListen("update:available", (p) => cb(p)),
      onNotAvailable: (cb: () => void) => guardedListen("update:not-available", () => cb()),
      onProgress: (cb: (progress: AnyReply) => void) => guardedListen("update:progress", (p) => cb(p)),
      onDownloaded: (cb: (info: AnyReply) => void) => guardedListen("update:downloaded", (p) => cb(p)),
      onError: (cb: (payload: AnyReply) => void) => guardedListen("update:error", (p) => cb(p)),
    },
    app: {
      getVersion: () => call("app_get_version"),
    },
    auth: {
      loginWithApiKey: (apiKey: string) => call("auth_login_with_api_key", { apiKey }),
      loginWithToken: (token: string) => call("auth_login_with_token", { token }),
      loginWithPassword: (email: string, password: string) => call("auth_login_with_password", { email, password }),
      getStatus: () => call("auth_get_status"),
      logout: () => call("auth_logout"),
      getUser: () => call("auth_get_user"),
    },
    swarm: {
      create: (options: unknown) => call("swarm_create", { options }),
      spawnAgent: (options: unknown) => call("swarm_spawn_agent", { options }),
      list: () => call("swarm_list"),
      stop: (swarmId: string) => call("swarm_stop", { swarmId }),
      closeAgent: (swarmId: string, agentId: string) => call("swarm_close_agent", { swarmId, agentId }),
      status: (swarmId: string) => call("swarm_status", { swarmId }),
      /** `answer`: the emulator's answer to a query of the agent, not typed input. */
      writeAgent: (swarmId: string, agentId: string, data: string, answer = false) =>
        call("swarm_write_agent", answer ? { swarmId, agentId, data, answer } : { swarmId, agentId, data }),
      resizeAgent: (swarmId: string, agentId: string, cols: number, rows: number) =>
        call("swarm_resize_agent", { swarmId, agentId, cols, rows }),
      /** The agent's recent output kept by the back end, and the offset it ends at. */
      agentOutput: (swarmId: string, agentId: string) => call("swarm_agent_output", { swarmId, agentId }),
      /** `end` is the offset of the agent's output this chunk ends at. */
      onAgentData: (cb: (swarmId: string, agentId: string, data: string, end: number | undefined) => void) =>
        guardedListen("swarm:agent-data", (p) => {
          const end = field(p, "end");
          cb(field(p, "swarmId"), field(p, "agentId"), field(p, "data"), typeof end === "number" ? end : undefined);
        }),
      /** `stopped` is true when a stop ended the agent (the user's, an MCP client's, the program's close). */
      onAgentExit: (cb: (swarmId: string, agentId: string, exitCode: number | null, stopped: boolean) => void) =>
        guardedListen("swarm:agent-exit", (p) =>
          cb(field(p, "swarmId"), field(p, "agentId"), field(p, "exitCode"), field(p, "stopped") === true)),
    },
    mcp: {
      start: () => call("mcp_start"),
      stop: () => call("mcp_stop"),
      status: () => call("mcp_status"),
      listTools: () => call("mcp_list_tools"),
      connectionInfo: () => call("mcp_connection_info"),
      rotateToken: () => call("mcp_rotate_token"),
      syncAgentClis: (servers: unknown) => call("mcp_sync_agent_clis", { servers }),
      onStatusChange: (cb: (payload: AnyReply) => void) => guardedListen("mcp:status-change", (p) => cb(p)),
    },
    config: {
      getAll: () => call("config_get_all"),
      get: (key: string) => call("config_get", { key }),
      set: (key: string, value: unknown) => call("config_set", { key, value }),
      reset: () => call("config_reset"),
    },
    agentCli: {
      statusAll: () => call("agent_cli_status_all"),
      install: (cli: string) => call("agent_cli_install", { cli }),
      latestVersions: () => call("agent_cli_latest_versions"),
      listModels: (cli: string) => call("agent_cli_list_models", { cli }),
    },
  };
}

export type DesktopApi = ReturnType<typeof buildBridge>;

/** Builds a bridge object with its marker; exposed for tests of the object's shape. */
export function createDesktopBridge(): DesktopApi {
  const api = buildBridge();
  Object.defineProperty(api, BRIDGE_MARKER, { value: true, enumerable: false, writable: false, configurable: false });
  return api;
}

function hasMarker(value: unknown): boolean {
  return value !== null && typeof value === "object" && (value as Record<symbol, unknown>)[BRIDGE_MARKER] === true;
}

/**
 * Installs `window.desktopAPI` once per page load. Returns false outside the
 * window shell (no IPC primitives), where the global stays as it was and every
 * caller treats the bridge as unavailable. An object already carrying the
 * marker is kept; anything else is replaced.
 */
export function installDesktopBridge(): boolean {
  if (!shellIpc()) return false;
  if (!hasMarker(window.desktopAPI)) window.desktopAPI = createDesktopBridge();
  return true;
}

/** The installed bridge, or undefined outside the shell. */
export function desktopApi(): DesktopApi | undefined {
  return typeof window === "undefined" ? undefined : window.desktopAPI;
}

/** Dictation API: not installed on the window; its subscriptions return the shell's pending registration. */
export const voiceApi = {
  getSettings: () => invoke("voice_get_settings"),
  getStatus: () => invoke("voice_get_status"),
  setSettings: (settings: unknown) => invoke("voice_set_settings", { settings }),
  start: () => invoke("voice_start"),
  stop: () => invoke("voice_stop"),
  cancel: () => invoke("voice_cancel"),
  showWidget: () => invoke("voice_show_widget"),
  onStatus: (cb: (status: AnyReply) => void) => rawListen("voice://status", (p) => cb(p)),
  onLevel: (cb: (level: number) => void) => rawListen("voice://level", (p) => cb(p as number)),
  onSettings: (cb: (settings: AnyReply) => void) => rawListen("voice://settings", (p) => cb(p)),
  onTranscript: (cb: (payload: AnyReply) => void) => rawListen("voice://transcript", (p) => cb(p)),
};

/**
 * The text to show for a failed call: the shell rejects with the back end's
 * plain text, other failures carry an Error. Anything else gives `fallback`.
 */
export function rejectionText(err: unknown, fallback = "Unknown error"): string {
  if (typeof err === "string" && err !== "") return err;
  if (err instanceof Error && err.message !== "") return err.message;
  return fallback;
}
