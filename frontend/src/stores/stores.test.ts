import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAuthStore } from "./authStore";
import { createUpdateStore, UPDATE_TEXTS, UPDATER_NOT_CONFIGURED_TEXT } from "./updateStore";
import { createConfigValuesStore, CONFIG_DEFAULTS, useConfigValuesStore } from "./configValuesStore";
import { createAgentCliStore, updateAvailable, DESKTOP_ONLY_CLI } from "./agentCliStore";
import { buildSyncList, createMcpServersStore, isValidTokenVariable, MCP_TEXTS, syncSlug, validateMcpUrl, type ExternalMcpServer } from "./mcpServersStore";
import { createUiStore } from "./uiStore";
import { productForPath } from "../shell/routing";
import { createWorkspaceStore } from "./workspaceStore";
import { FakeShell, flushPromises, installFakeShell } from "../test/fakeShell";

describe("AuthStore", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it("signs in with the reply's user, or reports the reply's error and code", async () => {
    const auth = createAuthStore();
    shell.on("auth_login_with_password", { success: false, error: "Wrong email or password.", code: "invalid_credentials" });
    expect(await auth.getState().loginWithPassword("a@b.c", "x")).toEqual({
      success: false, error: "Wrong email or password.", code: "invalid_credentials",
    });
    expect(auth.getState()).toMatchObject({ isAuthenticated: false, isLoading: false, error: "Wrong email or password." });

    shell.on("auth_login_with_password", { success: true, authenticated: true, user: { email: "a@b.c", name: "A" } });
    expect(await auth.getState().loginWithPassword("a@b.c", "x")).toEqual({ success: true });
    expect(auth.getState()).toMatchObject({ isAuthenticated: true, user: { email: "a@b.c" }, error: null });
  });

  it("shows the back end's rejection text", async () => {
    const auth = createAuthStore();
    shell.reject("auth_login_with_password", "missing field `password`");
    expect(await auth.getState().loginWithPassword("a@b.c", "")).toEqual({
      success: false, error: "missing field `password`",
    });
    expect(auth.getState().error).toBe("missing field `password`");
  });

  it("checks the status, then asks for the user; a failed check leaves the user signed out", async () => {
    const auth = createAuthStore();
    // A build without an account service: a local account, marked so.
    shell.on("auth_get_status", { success: true, authenticated: true, localAccount: true })
      .on("auth_get_user", { success: true, user: { email: "", name: "Local account" } });
    await auth.getState().checkAuthStatus();
    expect(auth.getState()).toMatchObject({ isAuthenticated: true, localAccount: true, user: { name: "Local account" } });
    shell.on("auth_get_status", { success: true, authenticated: true });
    await auth.getState().checkAuthStatus();
    expect(auth.getState().localAccount).toBe(false);

    shell.reject("auth_get_status", "boom");
    await auth.getState().checkAuthStatus();
    expect(auth.getState()).toMatchObject({ isAuthenticated: false, user: null, error: null });

    shell.on("auth_get_status", { success: true, authenticated: false });
    await auth.getState().checkAuthStatus();
    expect(shell.callsOf("auth_get_user")).toHaveLength(2);
  });

  it("logout resets the store even when the back end fails", async () => {
    const auth = createAuthStore();
    auth.setState({ isAuthenticated: true, user: { name: "x" }, error: "old" });
    shell.reject("auth_logout", "boom");
    await auth.getState().logout();
    expect(auth.getState()).toMatchObject({ isAuthenticated: false, user: null, error: null });
  });
});

describe("UpdateStore", () => {
  it("reports the desktop-only text without the bridge", async () => {
    const u = createUpdateStore();
    await u.getState().check();
    expect(u.getState()).toMatchObject({ status: "error", error: UPDATE_TEXTS.desktopOnly });
  });

  it("checks and downloads, mapping failures to fixed texts", async () => {
    const shell = installFakeShell();
    const u = createUpdateStore();
    shell.on("update_check", { available: true, version: "1.8.0", releaseDate: "" });
    await u.getState().check();
    expect(u.getState()).toMatchObject({ status: "available", availableVersion: "1.8.0" });

    shell.on("update_download", { success: true });
    await u.getState().download();
    expect(u.getState()).toMatchObject({ status: "downloaded", progress: 100 });
    // No check while a download is done or running.
    await u.getState().check();
    expect(shell.callsOf("update_check")).toHaveLength(1);

    u.setState({ status: "idle" });
    shell.on("update_check", { available: false, error: "Updates are not configured" });
    await u.getState().check();
    expect(u.getState()).toMatchObject({ status: "error", error: UPDATE_TEXTS.checkFailed });

    // A build without a release feed or key says so: nothing to retry.
    u.setState({ status: "idle" });
    shell.on("update_check", { available: false, error: UPDATER_NOT_CONFIGURED_TEXT });
    await u.getState().check();
    expect(u.getState().status).toBe("unconfigured");

    u.setState({ status: "available" });
    shell.on("update_download", { success: false, error: "x" });
    await u.getState().download();
    expect(u.getState()).toMatchObject({ status: "error", error: UPDATE_TEXTS.downloadFailed });
  });

  it("a check during a download does nothing", async () => {
    const shell = installFakeShell();
    const u = createUpdateStore();
    u.setState({ status: "downloading" });
    await u.getState().check();
    expect(shell.calls).toHaveLength(0);
  });
});

describe("ConfigValuesStore", () => {
  it("loads once, over the front-end defaults; a failure keeps the defaults", async () => {
    const shell = installFakeShell();
    const c = createConfigValuesStore();
    shell.on("config_get_all", { "mcp.port": 4000, "terminal.defaultShell": "/bin/zsh" });
    await c.getState().init();
    await c.getState().init();
    expect(shell.callsOf("config_get_all")).toHaveLength(1);
    expect(c.getState().values).toMatchObject({ ...CONFIG_DEFAULTS, "mcp.port": 4000, "terminal.defaultShell": "/bin/zsh" });

    const failing = createConfigValuesStore();
    shell.reject("config_get_all", "boom");
    await failing.getState().init();
    expect(failing.getState()).toMatchObject({ loaded: true, values: CONFIG_DEFAULTS });
  });

  it("set changes the value at once and ignores a failed write", async () => {
    const shell = installFakeShell();
    shell.reject("config_set", "refused");
    const c = createConfigValuesStore();
    c.getState().set("appearance.reduceMotion", true);
    expect(c.getState().values["appearance.reduceMotion"]).toBe(true);
    await flushPromises();
    expect(shell.callsOf("config_set")).toEqual([{ key: "appearance.reduceMotion", value: true }]);
  });
});

describe("AgentCliStore", () => {
  it("decides whether an update is available by numeric version parts", () => {
    const installed = (version?: string) => ({ key: "codex", installed: true, version });
    const rows: Array<[string | undefined, string | undefined, boolean]> = [
      ["1.9.3", "1.10.0", true],
      ["2.0.0", "2.0.0-beta", false],
      ["2.0.0-beta", "2.0.0", false],
      ["1.2", "1.2.1", true],
      ["1.2.0", "1.2", false],
      ["v1.0.0", "1.0.0", true], // "v1" has no leading digit: counts 0
      ["1.0.0", undefined, false],
      [undefined, "1.0.0", false],
    ];
    for (const [have, latest, expected] of rows) expect(updateAvailable(installed(have), latest), `${have} → ${latest}`).toBe(expected);
    expect(updateAvailable({ key: "x", installed: false, version: "1.0.0" }, "2.0.0")).toBe(false);
  });

  it("installs, replacing the CLI's status; failures land in errors[cli]", async () => {
    const shell = installFakeShell();
    const s = createAgentCliStore();
    const status = (key: string, installed: boolean) => ({
      key, program: key, installed, canListModels: true, install: { kind: "npm", target: `@x/${key}` },
    });
    shell.on("agent_cli_status_all", [status("codex", false), status("gemini", true)]);
    await s.getState().refresh();
    const installed = {
      key: "codex", program: "codex", installed: true, version: "0.5.0", canListModels: true,
      install: { kind: "npm", target: "@openai/codex" },
    };
    shell.on("agent_cli_install", { success: true, status: installed });
    await s.getState().install("codex");
    expect(s.getState().statuses[0]).toEqual(installed);
    expect(s.getState().busy).toEqual({});

    shell.on("agent_cli_install", { success: false, error: "npm exited with exit code: 243: npm ERR! code EACCES" });
    await s.getState().install("gemini");
    expect(s.getState().errors.gemini).toBe("npm exited with exit code: 243: npm ERR! code EACCES");
    shell.reject("agent_cli_list_models", "npm is not installed");
    await s.getState().listModels("gemini");
    expect(s.getState().errors.gemini).toBe("npm is not installed");

    shell.on("agent_cli_latest_versions", [{ key: "codex", latest: "0.6.0" }, { key: "gemini", error: "offline" }]);
    await s.getState().checkUpdates();
    expect(s.getState().latest).toEqual({ codex: "0.6.0" });
  });

  it("says the tools need the desktop app without the bridge", async () => {
    const s = createAgentCliStore();
    await s.getState().refresh();
    await s.getState().install("codex");
    expect(s.getState().checkError).toBe(DESKTOP_ONLY_CLI);
    expect(s.getState().errors.codex).toBe(DESKTOP_ONLY_CLI);
  });
});

describe("MCP server rules", () => {
  it("validates server addresses, first failing rule wins", () => {
    const rows: Array<[string, string | undefined]> = [
      ["https://mcp.example.com/mcp", undefined],
      ["http://localhost:3000/mcp", undefined],
      ["http://127.0.0.1/mcp", undefined],
      ["http://[::1]:8080/mcp", undefined],
      ["http://example.com/mcp", MCP_TEXTS.plainHttp],
      ["ftp://example.com/mcp", MCP_TEXTS.notHttps],
      ["https://user:pw@example.com/mcp", MCP_TEXTS.credentials],
      ["https://example.com/${TOKEN}", MCP_TEXTS.badChars],
      ["https://exa mple.com", MCP_TEXTS.badChars],
      ["example.com/mcp", MCP_TEXTS.notUrl],
      ["", MCP_TEXTS.notUrl],
    ];
    for (const [url, expected] of rows) expect(validateMcpUrl(url), url).toBe(expected);
    expect(MCP_TEXTS.notUrl.startsWith("Enter a full URL, e.g.")).toBe(true);
  });

  it("accepts token variables of upper-case letters, digits and underscores", () => {
    for (const ok of ["A", "_X", "MY_TOKEN_2", "A" + "B".repeat(63)]) expect(isValidTokenVariable(ok), ok).toBe(true);
    for (const bad of ["", "1A", "my_token", "A-B", "A" + "B".repeat(64)]) expect(isValidTokenVariable(bad), bad).toBe(false);
  });

  it("makes slugs", () => {
    expect(syncSlug("Café Serveur")).toBe("cafe-serveur");
    expect(syncSlug("--__My  Server!!")).toBe("my-server");
    expect(syncSlug("日本")).toBe("server");
    expect(syncSlug("x".repeat(70))).toHaveLength(64);
  });

  const server = (id: string, name: string, extra: Partial<ExternalMcpServer> = {}): ExternalMcpServer => ({
    id, name, transport: "http", endpoint: ` https://${id}.example.com/mcp `, enabled: true, createdAt: 0, ...extra,
  });

  it("builds the sync list: hosted entry only when configured and on, unique names, skips with reasons", () => {
    const servers = [
      server("a", "Docs"),
      server("b", "DOCS", { bearerTokenEnvVar: " DOCS_TOKEN " }),
      server("c", "Quorvelle"),
      server("d", "Off", { enabled: false }),
      server("e", "Local tool", { transport: "stdio" }),
      server("f", "Bad var", { bearerTokenEnvVar: "lower" }),
    ];
    const { list, skipped } = buildSyncList(servers, true, "");
    expect(list).toEqual([
      { name: "docs", url: "https://a.example.com/mcp" },
      { name: "docs-2", url: "https://b.example.com/mcp", bearerTokenEnvVar: "DOCS_TOKEN" },
      { name: "quorvelle-2", url: "https://c.example.com/mcp" },
    ]);
    expect(skipped).toEqual([
      { id: "e", name: "Local tool", reason: MCP_TEXTS.stdio },
      { id: "f", name: "Bad var", reason: MCP_TEXTS.badVariable },
    ]);
    const hosted = buildSyncList([], true, "https://hosted.example.com/mcp").list;
    expect(hosted).toEqual([{ name: "quorvelle", url: "https://hosted.example.com/mcp", bearerTokenEnvVar: "QUORVELLE_API_KEY" }]);
    expect(buildSyncList([], false, "https://hosted.example.com/mcp").list).toEqual([]);
  });

  it("runs sync calls one after another and keeps earlier results on failure", async () => {
    const shell = installFakeShell();
    const store = createMcpServersStore();
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let n = 0;
    shell.on("mcp_sync_agent_clis", () => {
      const k = ++n;
      order.push(`start ${k}`);
      if (k === 1) return gate.then(() => { order.push("end 1"); return [{ key: "claude", status: "written" }]; });
      order.push(`end ${k}`);
      throw "disk full";
    });
    const first = store.getState().syncToAgents();
    const second = store.getState().syncToAgents();
    await flushPromises();
    expect(order).toEqual(["start 1"]);
    release();
    await first;
    await second;
    expect(order).toEqual(["start 1", "end 1", "start 2", "end 2"]);
    expect(store.getState().agentSync).toMatchObject({
      isSyncing: false, error: "disk full", results: [{ key: "claude", status: "written" }],
    });
  });

  it("without the bridge records the desktop-only text and the skipped servers", async () => {
    const store = createMcpServersStore();
    store.getState().addServer(server("x", "S", { transport: "stdio" }));
    await store.getState().syncToAgents();
    expect(store.getState().agentSync).toMatchObject({ error: MCP_TEXTS.desktopOnly, skipped: [{ id: "x" }] });
  });
});

describe("UiStore", () => {
  it("derives the current product from the path", () => {
    const rows: Array<[string, string]> = [
      ["/workspace", "quorspace"], ["/workspace/w1", "quorspace"], ["/workspaces/new", "quorspace"],
      ["/quorspace/new", "quorspace"], ["/quorswarm", "quorswarm"], ["/swarm", "quorswarm"],
      ["/didevidido", "didevidido"], ["/canvas", "didevidido"], ["/settings/agents", "settings"],
      ["/agents", "settings"], ["/chat", "chat"], ["/agent", "chat"], ["/agent/x", "landing"],
      ["/tasks", "tasks"], ["/quorboard", "tasks"], ["/", "landing"], ["/quormemory", "landing"],
      ["/sessions/new", "landing"],
    ];
    for (const [path, product] of rows) expect(productForPath(path), path).toBe(product);
  });

  it("never counts running terminals below zero", () => {
    const ui = createUiStore();
    ui.getState().incrementRunningCount();
    ui.getState().decrementRunningCount();
    ui.getState().decrementRunningCount();
    expect(ui.getState().runningCount).toBe(0);
  });
});

describe("WorkspaceStore (frame operations)", () => {
  it("creates workspaces up to the limit with unique first slot ids", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const ws = createWorkspaceStore();
    const first = ws.getState().createWorkspace("bash 1", 1, "", "bash");
    const second = ws.getState().createWorkspace("", 1);
    const [a, b] = ws.getState().workspaces;
    expect(a.slots[0]).toMatchObject({ id: "slot-1", title: "Slot 1", command: "bash", status: "idle" });
    expect(b.slots[0].id).toMatch(/^slot-[0-9a-f-]{36}$/);
    expect(b.name).toBe("Workspace 2");
    expect(ws.getState().activeWorkspaceId).toBe(second);
    expect(first).toMatch(/^workspace-/);
    for (let i = 0; i < 8; i++) ws.getState().createWorkspace("", 0);
    expect(ws.getState().createWorkspace("eleventh", 0)).toBe("");
    expect(ws.getState().workspaces).toHaveLength(10);
    expect(warn).toHaveBeenCalledWith("Maximum 10 workspaces allowed");
  });

  it("adds slots up to 13 per session", () => {
    const ws = createWorkspaceStore();
    const id = ws.getState().createWorkspace("w", 13, "/p", "bash");
    ws.getState().addSlot(id, { sessionId: undefined });
    expect(ws.getState().workspaces[0].slots).toHaveLength(13);
    ws.getState().addSlot(id, { sessionId: "s2", command: "zsh" });
    const added = ws.getState().workspaces[0].slots[13];
    expect(added).toMatchObject({ sessionId: "s2", title: "Slot 14", workingDirectory: "/p", command: "zsh" });
  });

  it("new slots run the default shell setting; empty starts the login shell", () => {
    const ws = createWorkspaceStore();
    const plain = ws.getState().createWorkspace("a", 1);
    expect(ws.getState().workspaces[0].slots[0].command).toBe("");
    useConfigValuesStore.setState({ values: { ...CONFIG_DEFAULTS, "terminal.defaultShell": "/bin/zsh" } });
    ws.getState().createWorkspace("b", 1);
    ws.getState().addSlot(plain, { title: "extra" });
    expect(ws.getState().workspaces[1].slots[0].command).toBe("/bin/zsh");
    expect(ws.getState().workspaces[0].slots[1]).toMatchObject({ title: "extra", command: "/bin/zsh" });
  });

  it("killAll kills the active workspace's running terminals, ignoring failures, and marks the slots idle but for a failed one", async () => {
    const shell = installFakeShell();
    const ws = createWorkspaceStore();
    const id = ws.getState().createWorkspace("w", 3, "/p", "bash");
    const [s1, s2, s3] = ws.getState().workspaces[0].slots;
    ws.getState().updateSlot(id, s1.id, { status: "running" });
    ws.getState().updateSlot(id, s2.id, { status: "error" });
    ws.getState().updateSlot(id, s3.id, { status: "running" });
    shell.on("terminal_kill", (a: Record<string, unknown>) => {
      if (a.id === s1.id) throw "Terminal not found";
      return { success: true };
    });
    await ws.getState().killAll();
    expect(shell.callsOf("terminal_kill")).toEqual([{ id: s1.id }, { id: s3.id }]);
    // The program of the second failed by itself: its error stays.
    expect(ws.getState().workspaces[0].slots.map((s) => s.status)).toEqual(["idle", "error", "idle"]);
  });
});
