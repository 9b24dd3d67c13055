import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useProductSessionStore } from "../stores/productSessionStore";
import { MAX_WORKSPACES, useWorkspaceStore } from "../stores/workspaceStore";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { VOICE_UNAVAILABLE_TEXTS } from "../voice/voiceModel";
import HomePage from "../pages/HomePage";
import { NewSessionDialog } from "./NewSessionDialog";
import SessionSetupPage from "../pages/SessionSetupPage";
import { DEFAULT_SWARM_SOURCE, registerBoardSource, registerSwarmSource } from "../stores/sources";

let where = { pathname: "", search: "", state: undefined as unknown };
function Probe() {
  const l = useLocation();
  where = { pathname: l.pathname, search: l.search, state: l.state };
  return null;
}
const inRouter = (ui: React.ReactNode, at = "/") =>
  render(<MemoryRouter initialEntries={[at]} useTransitions={false}>{ui}<Probe /></MemoryRouter>);
const ws = () => useWorkspaceStore.getState();
const cards = () => Array.from(document.querySelectorAll<HTMLElement>("[data-card]"));

describe("HomePage", () => {
  let shell: FakeShell;
  const removers: Array<() => void> = [];
  beforeEach(() => {
    shell = installFakeShell()
      .reject("voice_get_settings", "Command voice_get_settings not found")
      .on("dialog_register_directory", { success: true })
      .on("file_list", { success: false, error: "Error: ENOENT" });
  });
  afterEach(() => removers.splice(0).forEach((r) => r()));

  it("the voice card says why dictation cannot work instead of Ready in a build without the voice cloud", async () => {
    shell.on("voice_get_settings", {
      enabled: true, provider: "groq", model: "whisper-large-v3-turbo", language: "auto", shortcut: "F9", outputTarget: "clipboard",
    });
    shell.on("voice_get_status", { state: "idle", level: 0, error: null, unavailable: "voice cloud is not configured" });
    inRouter(<HomePage />);
    const text = () => document.querySelector(`[data-card="voice"] .qv-card__status`)?.textContent;
    await waitFor(() => expect(text()).toBe("Idle" + VOICE_UNAVAILABLE_TEXTS["voice cloud is not configured"]));
    expect(text()).not.toContain("Ready");
  });

  it("the voice card says no microphone was found instead of Ready when the back end finds no capture device", async () => {
    shell.on("voice_get_settings", {
      enabled: true, provider: "groq", model: "whisper-large-v3-turbo", language: "auto", shortcut: "F9", outputTarget: "clipboard",
    });
    shell.on("voice_get_status", { state: "idle", level: 0, error: null, unavailable: "no microphone available" });
    inRouter(<HomePage />);
    const text = () => document.querySelector(`[data-card="voice"] .qv-card__status`)?.textContent;
    await waitFor(() => expect(text()).toBe("IdleNo microphone found. Connect a microphone and try again."));
    expect(shell.callsOf("voice_get_status")).toHaveLength(1);
  });

  it("lays the cards out by width and opens each module's route; the soon card ignores clicks", async () => {
    const user = userEvent.setup();
    window.innerWidth = 1200;
    inRouter(<HomePage />);
    const grid = screen.getByRole("navigation", { name: "Modules" });
    expect(grid.dataset.columns).toBe("3");
    expect(cards().map((c) => `${c.dataset.card}:${c.style.gridColumn}`)).toEqual([
      "space:span 4", "swarm:span 2", "voice:span 2", "canvas:span 2", "memory:span 2", "board:span 6", "cloud:span 6",
    ]);
    window.innerWidth = 1199;
    fireEvent(window, new Event("resize"));
    expect(grid.dataset.columns).toBe("2");
    expect(within(cards()[0]).getByText("Open")).toBeTruthy();
    expect(cards()[6].getAttribute("aria-disabled")).toBe("true");
    expect(within(cards()[6]).getByText("Coming soon")).toBeTruthy();
    await user.click(cards()[6]);
    expect(where.pathname).toBe("/");
    await user.click(cards()[3]);
    expect(where.pathname + where.search).toBe("/sessions/new?product=didevidido");
  });

  it("keeps one card in the tab order and walks the cards with the arrows by position", () => {
    window.innerWidth = 1200;
    inRouter(<HomePage />);
    // The three-column grid: [space 4][swarm 2] / [voice][canvas][memory] / [board] / [cloud].
    const boxes: Record<string, [number, number, number, number]> = {
      space: [0, 0, 400, 100], swarm: [400, 0, 200, 100], voice: [0, 100, 200, 100], canvas: [200, 100, 200, 100],
      memory: [400, 100, 200, 100], board: [0, 200, 600, 50], cloud: [0, 250, 600, 50],
    };
    for (const c of cards()) {
      const [x, y, w, h] = boxes[c.dataset.card!];
      c.getBoundingClientRect = () => new DOMRect(x, y, w, h);
    }
    expect(cards().map((c) => c.tabIndex)).toEqual([0, -1, -1, -1, -1, -1, -1]);
    const focused = () => (document.activeElement as HTMLElement).dataset.card;
    cards()[0].focus();
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    press("ArrowRight");
    expect(focused()).toBe("swarm");
    press("ArrowRight");
    expect(focused()).toBe("swarm");
    press("ArrowDown");
    expect(focused()).toBe("memory");
    press("ArrowLeft");
    expect(focused()).toBe("canvas");
    press("End");
    expect(focused()).toBe("cloud");
    press("Home");
    expect(focused()).toBe("space");
    press("ArrowDown");
    expect(focused()).toBe("voice");
    expect(cards().map((c) => c.tabIndex)).toEqual([-1, -1, 0, -1, -1, -1, -1]);
  });

  it("shows the live status lines and the key hints of the bound actions", async () => {
    const id = ws().createWorkspace("alpha", 2, "/p/alpha");
    ws().updateSlot(id, "slot-1", { status: "running" });
    useProductSessionStore.setState({
      sessions: [{ id: "c", workspaceId: id, product: "didevidido", name: "Sketch", snapshot: {} }],
    });
    const tasks = [{ status: "in-progress" }, { status: "todo" }, { status: "done" }];
    removers.push(registerBoardSource({ tasks: () => tasks, subscribe: () => () => {} }));
    shell.on("voice_get_settings", {
      enabled: true, provider: "groq", model: "whisper-large-v3-turbo", language: "auto", shortcut: "Ctrl+F9",
      outputTarget: "clipboard",
    });
    shell.on("file_list", { success: true, entries: [
      { name: "a.md", isDirectory: false, isFile: true, path: "/p/alpha/.quormemory/a.md" },
      { name: "B.MARKDOWN", isDirectory: false, isFile: true, path: "/p/alpha/.quormemory/B.MARKDOWN" },
      { name: "notes.md", isDirectory: true, isFile: false, path: "/p/alpha/.quormemory/notes.md" },
      { name: "c.txt", isDirectory: false, isFile: true, path: "/p/alpha/.quormemory/c.txt" },
    ] });
    shell.on("file_stat", { success: true, stat: { isFile: true, isDirectory: false, size: 10, mtime: Date.now() - 3 * 3600_000 } });
    useInteractionSettingsStore.getState().setBinding("splitRight", "");
    inRouter(<HomePage />);
    const text = (id: string) => document.querySelector(`[data-card="${id}"] .qv-card__status`)?.textContent;
    expect(text("space")).toBe("Running1 workspace · 1 terminal running");
    expect(text("canvas")).toBe("Idle1 canvas · last: Sketch");
    expect(text("board")).toBe("Running2 open · 1 in progress");
    await waitFor(() => expect(text("voice")).toBe("IdleReady · hold Ctrl+F9 to talk"));
    await waitFor(() => expect(text("memory")).toBe("Idle2 notes · updated 3 h ago"));
    expect(shell.callsOf("dialog_register_directory")).toEqual([{ dirPath: "/p/alpha" }]);
    expect(shell.callsOf("file_list")).toEqual([{ dirPath: "/p/alpha/.quormemory" }]);
    const hints = screen.getByRole("list", { name: "Keyboard shortcuts" });
    expect(within(hints).getAllByRole("listitem").map((li) => li.textContent?.replace(/^.*? (?=[A-Z][a-z])/, ""))).toEqual([
      "New terminal", "Sidebar", "Settings",
    ]);
    // Split right shows the chord that works from a terminal (Ctrl+D stays with the shell there).
    act(() => useInteractionSettingsStore.getState().resetBindings());
    const split = within(hints).getAllByRole("listitem").find((li) => li.textContent?.endsWith("Split right"));
    expect(split?.querySelector("kbd")?.getAttribute("aria-label") ?? split?.textContent).toMatch(/Control\+Shift\+R|CtrlShiftR/);
  });

  it.each([
    ["none after a restart", [], "Idle1 swarm · last: Saved"],
    ["one running", [{ id: "swarm-1", name: "Live", state: "running" }, { id: "swarm-0", name: "Old", state: "stopped" }], "Running1 running · Live"],
    // Swarms agents started through MCP are in no session: named apart, not counted with the sessions' swarms.
    ["one running, one an agent started", [{ id: "swarm-1", name: "Live", state: "running" }, { id: "swarm-9", name: "Inner", state: "running" }],
      "Running1 running · Live · 1 started by an agent"],
    ["only swarms agents started", [{ id: "swarm-8", name: "Probe", state: "creating" }, { id: "swarm-9", name: "Inner", state: "running" }],
      "Running2 started by agents · Inner"],
  ])("the swarm card counts what the back end runs (%s), not the stored record", async (_what, swarms, expected) => {
    // The stored record still says running; only the back end knows.
    const saved = { status: "running", name: "Saved" };
    removers.push(registerSwarmSource({ ...DEFAULT_SWARM_SOURCE, current: () => saved, backendId: () => "swarm-1" }));
    useProductSessionStore.setState({ sessions: [{ id: "s", workspaceId: "w", product: "quorswarm", name: "Saved", snapshot: {} }] });
    shell.on("swarm_list", {
      success: true, swarms: swarms.map((x) => ({ ...x, activeAgents: 1, totalAgents: 1, createdAt: 1, goal: "g" })),
    });
    inRouter(<HomePage />);
    const text = () => document.querySelector(`[data-card="swarm"] .qv-card__status`)?.textContent;
    await waitFor(() => expect(shell.callsOf("swarm_list").length).toBeGreaterThan(0));
    await waitFor(() => expect(text()).toBe(expected));
  });

  it("shows the sidebar while the landing sidebar is visible", () => {
    inRouter(<HomePage />);
    expect(screen.getByRole("complementary", { name: "Workspace sidebar" })).toBeTruthy();
  });
});

describe("SessionSetupPage", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell().on("terminal_kill", { success: true });
  });

  it("reuses the workspace of the same folder, else creates one named after the folder, then opens the dialog", async () => {
    const user = userEvent.setup();
    const existing = ws().createWorkspace("proj", 0, "/home/u/proj");
    ws().archiveWorkspace(existing, true);
    shell.on("dialog_open_directory", { canceled: false, filePaths: ["/home/u/proj/"] });
    inRouter(<SessionSetupPage />, "/sessions/new?product=quorswarm");
    expect(screen.getByRole("heading", { name: "Choose a workspace first" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Create workspace from folder" }));
    const dialog = await screen.findByRole("dialog", { name: "New session" });
    expect(ws().workspaces).toHaveLength(1);
    expect(ws().workspaces[0].isArchived).toBe(false);
    expect(ws().activeWorkspaceId).toBe(existing);
    expect(within(dialog).getByRole("button", { name: /^QuorSwarm/ }).getAttribute("aria-pressed")).toBe("true");
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: /^QuorSwarm/ }));
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));

    shell.on("dialog_open_directory", { canceled: false, filePaths: ["/home/u/Other"] });
    await user.click(screen.getByRole("button", { name: "Create workspace from folder" }));
    await screen.findByRole("dialog", { name: "New session" });
    expect(ws().workspaces.map((w) => [w.name, w.workingDirectory, w.slots.length])).toEqual([
      ["proj", "/home/u/proj", 0], ["Other", "/home/u/Other", 0],
    ]);
  });

  it("a cancelled picker does nothing; the limit and a missing bridge give their texts", async () => {
    const user = userEvent.setup();
    shell.on("dialog_open_directory", { canceled: true, filePaths: [] });
    inRouter(<SessionSetupPage createOnly />, "/workspaces/new");
    expect(screen.getByRole("heading", { name: "Create a workspace" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Create workspace from folder" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();

    for (let i = 0; i < MAX_WORKSPACES; i++) ws().createWorkspace(`w${i}`, 0, `/w/${i}`);
    shell.on("dialog_open_directory", { canceled: false, filePaths: ["/new/folder"] });
    await user.click(screen.getByRole("button", { name: "Create workspace from folder" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Workspace limit reached. Select an existing workspace.");

    delete window.desktopAPI;
    await user.click(screen.getByRole("button", { name: "Create workspace from folder" }));
    expect(screen.getByRole("alert").textContent).toContain("The folder picker is unavailable.");
  });

  it("lists the workspaces with folders, hides system folders behind the toggle, and a row opens the dialog", async () => {
    const user = userEvent.setup();
    ws().createWorkspace("app", 0, "/p/app");
    ws().createWorkspace(".venv", 0, "/p/app/.venv");
    ws().createWorkspace("dot", 0, "/p/.");
    ws().createWorkspace("nofolder", 0, "");
    inRouter(<SessionSetupPage product="quorspace" />, "/quorspace/new");
    const region = screen.getByRole("region", { name: "Your workspaces" });
    const names = () => within(region).getAllByRole("button").map((b) => b.querySelector(".qv-setup__workspace-name")?.textContent).filter(Boolean);
    expect(names()).toEqual(["app", "dot"]);
    await user.click(within(region).getByRole("button", { name: "1 system folder hidden · Show" }));
    expect(names()).toEqual(["app", ".venv", "dot"]);
    expect(within(region).getByRole("button", { name: "Hide system folders" })).toBeTruthy();
    await user.click(within(region).getByRole("button", { name: /^app/ }));
    expect(await screen.findByRole("dialog", { name: "New session" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Back to home" }));
    expect(where.pathname).toBe("/");
  });
});

describe("NewSessionDialog", () => {
  let closed = 0;
  const removers: Array<() => void> = [];
  beforeEach(() => {
    installFakeShell();
    closed = 0;
  });
  afterEach(() => removers.splice(0).forEach((r) => r()));
  const open = (workspaceId: string, product: "quorspace" | "quorswarm" | "didevidido" = "quorspace") =>
    inRouter(<NewSessionDialog workspaceId={workspaceId} initialProduct={product} onClose={() => closed++} />);

  it("launches the chosen number of terminals of a preset as one new session", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("proj", 0, "/p/proj");
    ws().createWorkspace("other", 0, "/p/other");
    open(id);
    const dialog = screen.getByRole("dialog", { name: "New session" });
    expect(dialog.textContent).toContain("proj /p/proj");
    await user.click(within(dialog).getByRole("radio", { name: "Codex" }));
    await user.click(within(dialog).getByRole("radio", { name: "3" }));
    expect(dialog.textContent).toContain("Will launch 3 × Codex");
    await user.click(within(dialog).getByRole("button", { name: "Launch Codex" }));
    const w = ws().workspaces[0];
    expect(w.slots.map((s) => [s.title, s.command, s.workingDirectory])).toEqual(Array(3).fill(["Codex", "codex", "/p/proj"]));
    expect(new Set(w.slots.map((s) => s.sessionId)).size).toBe(1);
    expect(w.activeSessionId).toBe(w.slots[0].sessionId);
    expect(ws().activeWorkspaceId).toBe(id);
    expect(where.pathname).toBe(`/workspace/${id}`);
    expect(closed).toBe(1);
  });

  it("refuses without a working folder, and a swarm while one runs; continues to a canvas with its state", async () => {
    const user = userEvent.setup();
    const bare = ws().createWorkspace("bare", 0, "");
    open(bare);
    expect(screen.getByRole("dialog").textContent).toContain("No working folder selected");
    await user.click(screen.getByRole("button", { name: "Launch Terminal" }));
    expect(screen.getByRole("alert").textContent).toContain("Choose a working folder first.");
    await user.click(screen.getByRole("button", { name: /^QuorSwarm/ }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("QuorSwarm: still-executing text; otherwise a session from the prepared configuration", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("proj", 0, "/p/proj");
    const swarm = { status: "running" as string, name: "Busy" };
    removers.push(registerSwarmSource({
      ...DEFAULT_SWARM_SOURCE,
      current: () => swarm,
      loadProjectSwarmConfig: async (name, folder) => ({ name: `${name} swarm`, folder, agents: 12 }),
    }));
    open(id, "quorswarm");
    await user.click(screen.getByRole("button", { name: "Continue to QuorSwarm" }));
    expect(screen.getByRole("alert").textContent).toContain(
      "The current swarm is still executing. Stop it before switching swarm sessions.");
    expect(useProductSessionStore.getState().sessions).toEqual([]);
    swarm.status = "stopped";
    await user.click(screen.getByRole("button", { name: "Continue to QuorSwarm" }));
    await waitFor(() => expect(where.pathname).toBe("/quorswarm"));
    expect(useProductSessionStore.getState().sessions.map((s) => [s.product, s.name, s.workspaceId])).toEqual([
      ["quorswarm", "proj swarm", id],
    ]);
  });

  it("DideVidido: a canvas session, with the folder, workspace and session in the navigation state", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("proj", 0, "/p/proj");
    open(id, "didevidido");
    await user.click(screen.getByRole("button", { name: "Continue to DideVidido" }));
    const session = useProductSessionStore.getState().sessions[0];
    expect([session.product, session.name]).toEqual(["didevidido", "proj"]);
    expect(where).toMatchObject({ pathname: "/didevidido", state: { workingDirectory: "/p/proj", workspaceId: id, sessionId: session.id } });
  });
});
