// Local-storage records survive restarts and are shared with the dictation
// widget, so their keys, envelopes and read-back rules must hold exactly.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createWorkspaceModeStore } from "./workspaceModeStore";
import { createAgentSettingsStore, AGENT_SETTINGS_DEFAULTS } from "./agentSettingsStore";
import { createWorkspaceStore } from "./workspaceStore";
import { createMcpServersStore } from "./mcpServersStore";
import { createInteractionSettingsStore, DEFAULT_BINDINGS } from "../shortcuts/shortcuts";
import { createThemeSettingsStore } from "../theme/themeSettingsStore";
import { themeById } from "../theme/themes";

const put = (key: string, state: unknown, version: unknown = 0) =>
  localStorage.setItem(key, JSON.stringify({ state, version }));
const read = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null");

describe("persisted record format", () => {
  it("writes the persisted fields as {state, version} after every change, without functions or transient fields", () => {
    const mode = createWorkspaceModeStore();
    mode.getState().setLastMode("agent");
    expect(localStorage.getItem("quorvelle-workspace-mode")).toBe('{"state":{"lastMode":"agent"},"version":0}');

    const mcp = createMcpServersStore();
    mcp.getState().setCentralEnabled(false);
    const rec = read("quorvelle-mcp-servers");
    expect(Object.keys(rec.state)).toEqual(["config", "servers", "isCentralEnabled"]);
    expect(rec.state.isCentralEnabled).toBe(false);

    const keys = createInteractionSettingsStore();
    keys.getState().setRecording(true);
    keys.getState().setPreference("fontSize", 16);
    expect(read("quorvelle-interaction-settings")).toEqual({
      state: { preferences: expect.objectContaining({ fontSize: 16 }), bindings: DEFAULT_BINDINGS },
      version: 1,
    });
  });

  it("reads back stored fields over the defaults, also when the version is not a number", () => {
    put("quorvelle-agent-settings", { settings: { reapFinishedAgents: false } }, "zero");
    const s = createAgentSettingsStore().getState().settings;
    expect(s).toEqual({ ...AGENT_SETTINGS_DEFAULTS, reapFinishedAgents: false });
  });

  it("discards a record of another version when the store has no migration", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    put("quorvelle-workspace-mode", { lastMode: "agent" }, 1);
    expect(createWorkspaceModeStore().getState().lastMode).toBe("code");
    expect(err).toHaveBeenCalledWith(
      "State loaded from storage couldn't be migrated since no migrate function was provided",
    );
  });

  it("falls back to defaults on unreadable records and keeps working without storage", () => {
    localStorage.setItem("quorvelle-workspace-mode", "{not json");
    const store = createWorkspaceModeStore();
    expect(store.getState().lastMode).toBe("code");
    store.getState().setLastMode("thread");
    expect(store.getState().lastMode).toBe("thread");

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const real = Object.getOwnPropertyDescriptor(window, "localStorage")!;
    Object.defineProperty(window, "localStorage", { configurable: true, get: () => { throw new Error("denied"); } });
    try {
      const memoryOnly = createWorkspaceModeStore();
      memoryOnly.getState().setLastMode("agent");
      expect(memoryOnly.getState().lastMode).toBe("agent");
      expect(warn).toHaveBeenCalled();
    } finally {
      Object.defineProperty(window, "localStorage", real);
    }
  });

  it("completes actions whose write the storage refuses (quota), with a warning, and writes again later", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const full = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    });
    const mode = createWorkspaceModeStore();
    const workspaces = createWorkspaceStore();
    let id = "";
    expect(() => mode.getState().setLastMode("thread")).not.toThrow();
    expect(() => (id = workspaces.getState().createWorkspace("big", 1, "/big"))).not.toThrow();
    expect(mode.getState().lastMode).toBe("thread");
    expect(workspaces.getState().workspaces.map((w) => w.id)).toEqual([id]);
    expect(warn).toHaveBeenCalledWith(
      "Could not save quorvelle-workspace-mode to local storage; the change stays in memory only:", expect.any(DOMException),
    );

    full.mockRestore();
    mode.getState().setLastMode("agent");
    expect(read("quorvelle-workspace-mode")).toEqual({ state: { lastMode: "agent" }, version: 0 });
  });

  it("reads any last mode other than the three as code", () => {
    for (const [stored, expected] of [["agent", "agent"], ["thread", "thread"], ["canvas", "code"], [7, "code"], [null, "code"]]) {
      localStorage.clear();
      put("quorvelle-workspace-mode", { lastMode: stored });
      expect(createWorkspaceModeStore().getState().lastMode, String(stored)).toBe(expected);
    }
  });

  it("keeps the first 10 workspaces and moves a cut active id to the first", () => {
    const workspaces = Array.from({ length: 12 }, (_, i) => ({
      id: `workspace-${i + 1}`, name: `W${i + 1}`, workingDirectory: "", slots: [], createdAt: 1, lastUsed: 1,
    }));
    put("workspace-command-grid-workspaces", { workspaces, activeWorkspaceId: "workspace-12" });
    const s = createWorkspaceStore().getState();
    expect(s.workspaces.map((w) => w.id)).toEqual(workspaces.slice(0, 10).map((w) => w.id));
    expect(s.activeWorkspaceId).toBe("workspace-1");
  });
});

describe("interaction settings record", () => {
  afterEach(() => localStorage.clear());

  it("migrates a version 0 record and rewrites it as version 1 on first load", () => {
    put("quorvelle-interaction-settings", {
      preferences: {},
      bindings: { quorspace: "Ctrl+T", quorswarm: "Ctrl+S", didevidido: "Ctrl+K", settings: "Ctrl+1" },
    }, 0);
    const b = createInteractionSettingsStore().getState().bindings;
    // settings' stored "Ctrl+1" blocks quorspace's new default; the others move.
    expect(b).toMatchObject({ quorspace: "Ctrl+T", quorswarm: "Ctrl+2", didevidido: "Ctrl+4", settings: "Ctrl+1" });
    const rec = read("quorvelle-interaction-settings");
    expect(rec.version).toBe(1);
    expect(rec.state.bindings.quorswarm).toBe("Ctrl+2");
  });

  it("a version 0 binding that the user changed stays as it is", () => {
    put("quorvelle-interaction-settings", { bindings: { quorswarm: "Ctrl+Alt+S", settings: "Ctrl+." } }, 0);
    const b = createInteractionSettingsStore().getState().bindings;
    expect(b.quorswarm).toBe("Ctrl+Alt+S");
    expect(b.settings).toBe("Ctrl+,");
  });

  it("validates stored preferences and bindings field by field", () => {
    put("quorvelle-interaction-settings", {
      preferences: { fontSize: 40, fontFamily: "Comic Sans", sound: "yes", copyOnSelect: true },
      bindings: { editor: "", quickOpen: "x".repeat(80), sidebar: 5, unknownAction: "Ctrl+Q", splitRight: "Alt+D" },
    }, 1);
    const s = createInteractionSettingsStore().getState();
    expect(s.preferences).toMatchObject({ fontSize: 32, fontFamily: "Consolas", sound: true, copyOnSelect: true });
    expect(s.bindings).toMatchObject({ editor: "", quickOpen: "Ctrl+P", sidebar: "Ctrl+B", splitRight: "Alt+D" });
    expect(s.bindings).not.toHaveProperty("unknownAction");
    expect(s.recording).toBe(false);

    localStorage.clear();
    put("quorvelle-interaction-settings", { preferences: { fontSize: 3 } }, 1);
    expect(createInteractionSettingsStore().getState().preferences.fontSize).toBe(10);
  });
});

describe("theme settings record", () => {
  it("looks stored themes up again by id and never trusts stored colours", () => {
    const forged = { ...themeById("nordic")!, colors: { ...themeById("nordic")!.colors, background: "#ff0000" } };
    put("workspace-command-grid-settings", { theme: forged, darkThemeId: "nordic", lightThemeId: "github-light" });
    const s = createThemeSettingsStore(() => {}).getState();
    expect(s.theme).toBe(themeById("nordic"));
    expect(s.lightThemeId).toBe("github-light");
  });

  it("maps a vanished theme by its mode and repairs remembered ids of the wrong mode", () => {
    const rows: Array<[unknown, string, string, string]> = [
      // stored state, theme, dark id, light id
      [{ theme: { id: "gone", isDark: false }, darkThemeId: "dracula", lightThemeId: "gone" }, "quorvelle-light", "dracula", "quorvelle-light"],
      [{ theme: { id: "gone" }, darkThemeId: "dracula", lightThemeId: "nordic" }, "quorvelle-dark", "quorvelle-dark", "quorvelle-light"],
      [{ theme: { id: "github-light" }, darkThemeId: "github-light" }, "github-light", "quorvelle-dark", "github-light"],
      [{}, "quorvelle-dark", "quorvelle-dark", "quorvelle-light"],
    ];
    for (const [stored, theme, dark, light] of rows) {
      localStorage.clear();
      put("workspace-command-grid-settings", stored);
      const s = createThemeSettingsStore(() => {}).getState();
      expect([s.theme.id, s.darkThemeId, s.lightThemeId], JSON.stringify(stored)).toEqual([theme, dark, light]);
    }
  });

  it("applies the theme as soon as it is read back, and on every change", () => {
    put("workspace-command-grid-settings", { theme: { id: "catppuccin" } });
    const applied: string[] = [];
    const store = createThemeSettingsStore((t) => applied.push(t.id));
    expect(applied).toEqual(["catppuccin"]);
    store.getState().setTheme(themeById("solarized-light")!);
    expect(store.getState()).toMatchObject({ darkThemeId: "catppuccin", lightThemeId: "solarized-light" });
    store.getState().setColorMode("dark");
    expect(applied).toEqual(["catppuccin", "solarized-light", "catppuccin"]);
    expect(read("workspace-command-grid-settings").state.theme.id).toBe("catppuccin");
  });

  it("switching mode when the remembered id names a theme of the other mode picks that mode's default", () => {
    const store = createThemeSettingsStore(() => {});
    store.setState({ lightThemeId: "dracula" });
    store.getState().setColorMode("light");
    expect(store.getState().theme.id).toBe("quorvelle-light");
  });
});
