import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BRIDGE_MARKER,
  createDesktopBridge,
  installDesktopBridge,
  invoke,
  rejectionText,
  voiceApi,
} from "./desktopBridge";
import { FakeShell, flushPromises, installFakeShell } from "../test/fakeShell";

describe("installDesktopBridge", () => {
  it("leaves the global undefined and returns false outside the window shell", () => {
    expect(installDesktopBridge()).toBe(false);
    expect(window.desktopAPI).toBeUndefined();
  });

  it("replaces a stub without the marker, keeps an object that has it", () => {
    window.__QUORVELLE_IPC__ = new FakeShell();
    const stub = { terminal: {} } as never;
    window.desktopAPI = stub;
    expect(installDesktopBridge()).toBe(true);
    const installed = window.desktopAPI!;
    expect(installed).not.toBe(stub);
    expect((installed as unknown as Record<symbol, unknown>)[BRIDGE_MARKER]).toBe(true);

    // A second evaluation in the same context keeps the installed object.
    expect(installDesktopBridge()).toBe(true);
    expect(window.desktopAPI).toBe(installed);

    for (const junk of [null, 42, "x"]) {
      window.desktopAPI = junk as never;
      installDesktopBridge();
      expect((window.desktopAPI as unknown as Record<symbol, unknown>)[BRIDGE_MARKER]).toBe(true);
    }
  });

  it("has the 16 namespaces in order and hides its marker from enumeration and JSON", () => {
    const api = createDesktopBridge();
    expect(Object.keys(api)).toEqual([
      "chat", "terminal", "window", "system", "storage", "dialog", "secrets", "account",
      "file", "update", "app", "auth", "swarm", "mcp", "config", "agentCli",
    ]);
    expect(Object.getOwnPropertySymbols(api)).toEqual([Symbol.for("quorvelle.desktopBridge")]);
    const desc = Object.getOwnPropertyDescriptor(api, BRIDGE_MARKER)!;
    expect(desc).toMatchObject({ value: true, enumerable: false, writable: false, configurable: false });
    expect(JSON.stringify(api)).not.toContain("desktopBridge");
    expect({ ...api }).not.toHaveProperty([BRIDGE_MARKER as never]);
  });
});

describe("commands", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it("renames parameters into each command's JSON keys", async () => {
    const api = window.desktopAPI!;
    const rows: Array<[() => unknown, string, Record<string, unknown>]> = [
      [() => api.terminal.create("slot-1", "/home/u", "bash", { label: "T", workspaceId: "w1" }),
        "terminal_create", { id: "slot-1", cwd: "/home/u", command: "bash", label: "T", workspaceId: "w1" }],
      [() => api.terminal.resize("a", 80, 24), "terminal_resize", { id: "a", cols: 80, rows: 24 }],
      [() => api.file.read("/p", "utf8", "/root"), "file_read", { filePath: "/p", encoding: "utf8", scopeRoot: "/root" }],
      [() => api.file.rename("/a", "/b"), "file_rename", { oldPath: "/a", newPath: "/b" }],
      [() => api.dialog.registerDirectory("/d"), "dialog_register_directory", { dirPath: "/d" }],
      [() => api.auth.loginWithPassword("e@x", "pw"), "auth_login_with_password", { email: "e@x", password: "pw" }],
      [() => api.swarm.resizeAgent("s", "a", 100, 30), "swarm_resize_agent", { swarmId: "s", agentId: "a", cols: 100, rows: 30 }],
      [() => api.swarm.agentOutput("s", "a"), "swarm_agent_output", { swarmId: "s", agentId: "a" }],
      [() => api.mcp.syncAgentClis([{ name: "x" }]), "mcp_sync_agent_clis", { servers: [{ name: "x" }] }],
      [() => api.config.set("mcp.port", 4000), "config_set", { key: "mcp.port", value: 4000 }],
      [() => api.agentCli.listModels("codex"), "agent_cli_list_models", { cli: "codex" }],
      [() => api.chat.send({ prompt: "hi" }), "chat_send", { request: { prompt: "hi" } }],
      [() => api.window.close(), "window_close", {}],
      [() => voiceApi.setSettings({ enabled: true }), "voice_set_settings", { settings: { enabled: true } }],
    ];
    for (const [run, cmd, args] of rows) {
      // Only the arguments matter here, not the reply.
      shell.reject(cmd, "not answered");
      await Promise.resolve(run()).catch(() => {});
      expect(shell.calls.at(-1), cmd).toEqual({ cmd, args });
    }
  });

  it("leaves out arguments given as undefined", async () => {
    shell.on("terminal_create", { success: true }).on("file_write", { success: true });
    await window.desktopAPI!.terminal.create("t", "/w", "bash");
    expect(Object.keys(shell.calls[0].args)).toEqual(["id", "cwd", "command"]);
    await window.desktopAPI!.file.write("/f", "x");
    expect(shell.calls[1].args).toEqual({ filePath: "/f", content: "x" });
  });

  it("passes replies and rejection texts through unchanged", async () => {
    const reply = { success: false, error: "Folder is not granted" };
    shell.on("file_list", reply).reject("config_get", "missing field `key`");
    await expect(window.desktopAPI!.file.list("/x")).resolves.toBe(reply);
    await expect(window.desktopAPI!.config.get("k")).rejects.toBe("missing field `key`");
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("update.install returns nothing and logs a rejection", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.reject("update_install", "no update downloaded");
    expect(window.desktopAPI!.update.install()).toBeUndefined();
    await flushPromises();
    expect(err).toHaveBeenCalledWith("[desktopBridge] update_install failed", "no update downloaded");
  });

  it("rejects without the shell", async () => {
    delete window.__QUORVELLE_IPC__;
    await expect(invoke("config_get_all")).rejects.toThrow("Desktop bridge unavailable");
  });
});

describe("event subscriptions", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => vi.restoreAllMocks());

  it("unpacks payloads into callback arguments", () => {
    const api = window.desktopAPI!;
    const got: unknown[][] = [];
    api.terminal.onData((...a) => got.push(["data", ...a]));
    api.terminal.onExit((...a) => got.push(["exit", ...a]));
    api.window.onCloseRequest((...a) => got.push(["close", ...a]));
    api.swarm.onAgentData((...a) => got.push(["agent", ...a]));
    api.swarm.onAgentExit((...a) => got.push(["agentExit", ...a]));
    api.update.onNotAvailable((...a) => got.push(["none", ...a]));
    api.mcp.onStatusChange((...a) => got.push(["mcp", ...a]));
    return flushPromises().then(() => {
      shell.emit("terminal:data", { id: "t1", data: "hello" });
      shell.emit("terminal:exit", { id: "t1", exitCode: 3 });
      shell.emit("app:close-request", { runningCount: 2 });
      shell.emit("app:close-request", { runningCount: 3, mcpTerminalCount: 1, keyringChanges: ["the MCP token"], keyringEntries: ["mcp:token"], keyringWaitSeconds: 30 });
      shell.emit("swarm:agent-data", { swarmId: "s", agentId: "a", data: "x", end: 12 });
      shell.emit("swarm:agent-data", { swarmId: "s", agentId: "a", data: "y" });
      shell.emit("swarm:agent-exit", { swarmId: "s", agentId: "a", exitCode: null });
      shell.emit("swarm:agent-exit", { swarmId: "s", agentId: "b", exitCode: 129, stopped: true });
      shell.emit("update:not-available", null);
      shell.emit("mcp:status-change", { running: true });
      expect(got).toEqual([
        ["data", "t1", "hello"],
        ["exit", "t1", 3, false],
        ["close", 2, 0, { changes: [], entries: [], seconds: 0 }],
        ["close", 3, 1, { changes: ["the MCP token"], entries: ["mcp:token"], seconds: 30 }],
        ["agent", "s", "a", "x", 12],
        ["agent", "s", "a", "y", undefined],
        ["agentExit", "s", "a", null, false],
        ["agentExit", "s", "b", 129, true],
        ["none"],
        ["mcp", { running: true }],
      ]);
    });
  });

  it("unsubscribing before the registration resolves drops events and removes the listener once it lands", async () => {
    shell.holdListens = true;
    const cb = vi.fn();
    const off = window.desktopAPI!.terminal.onData(cb);
    off();
    shell.releaseListens();
    // An event due while the remover is still on its way is not delivered.
    shell.emit("terminal:data", { id: "t", data: "late" });
    await flushPromises();
    shell.emit("terminal:data", { id: "t", data: "later" });
    expect(cb).not.toHaveBeenCalled();
    expect(shell.removersCalled).toEqual(["terminal:data"]);
    expect(shell.listenerCount("terminal:data")).toBe(0);
  });

  it("a second unsubscribe does nothing", async () => {
    const cb = vi.fn();
    const off = window.desktopAPI!.terminal.onExit(cb);
    await flushPromises();
    off();
    off();
    expect(shell.removersCalled).toEqual(["terminal:exit"]);
    shell.emit("terminal:exit", { id: "t", exitCode: 0 });
    expect(cb).not.toHaveBeenCalled();
  });

  it("a failed registration is logged and the subscription stays inert", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.failingListens.set("mcp:status-change", "not allowed");
    const off = window.desktopAPI!.mcp.onStatusChange(vi.fn());
    await flushPromises();
    expect(err).toHaveBeenCalledWith('[desktopBridge] failed to listen for "mcp:status-change"', "not allowed");
    expect(() => off()).not.toThrow();
  });

  it("voiceApi subscriptions return the shell's pending remover", async () => {
    const levels: number[] = [];
    const remover = await voiceApi.onLevel((l) => levels.push(l));
    shell.emit("voice://level", 0.25);
    remover();
    shell.emit("voice://level", 0.5);
    expect(levels).toEqual([0.25]);
  });
});

describe("rejectionText", () => {
  it("shows the back end's text, an Error's message, or the fallback", () => {
    expect(rejectionText("Folder is not granted")).toBe("Folder is not granted");
    expect(rejectionText(new Error("boom"))).toBe("boom");
    expect(rejectionText({})).toBe("Unknown error");
    expect(rejectionText(undefined, "Sign-in failed")).toBe("Sign-in failed");
  });
});
