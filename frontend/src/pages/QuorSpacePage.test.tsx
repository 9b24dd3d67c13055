import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { CloseDialog } from "../shell/CloseDialog";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { FakeTerminal } from "../test/fakeEmulator";
import { flushPromises, installFakeShell, type FakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import { resetQuickOpenIndex } from "../files/QuickOpenDialog";
import { renderSignedIn } from "../test/render";
import { usePanelLayoutStore } from "../workspace/panelLayoutStore";
import WorkspacePage from "./QuorSpacePage";

vi.mock("../terminal/emulator", async () => (await import("../test/fakeEmulator")).fakeEmulatorModule);

let path = "";
function Probe() {
  path = useLocation().pathname;
  return null;
}

function renderPage(at = "/workspace") {
  return render(
    <MemoryRouter initialEntries={[at]} useTransitions={false}>
      <Routes>
        <Route path="/workspace" element={<WorkspacePage />} />
        <Route path="/workspace/:id" element={<WorkspacePage />} />
        <Route path="*" element={null} />
      </Routes>
      <Probe />
    </MemoryRouter>,
  );
}

const createdIds = (shell: FakeShell) => shell.callsOf("terminal_create").map((a) => a.id as string);
/** The real picker's answer for a chosen folder. */
const picked = (folder: string) => ({ canceled: false, filePaths: [folder] });
const killedIds = (shell: FakeShell) => shell.callsOf("terminal_kill").map((a) => a.id as string);
const pane = (title: string) => screen.getByRole("region", { name: `Terminal: ${title}` });
const slots = () => useWorkspaceStore.getState().getActiveWorkspace()!.slots;
// "Add workspace" in the sidebar's add menu.
async function addWorkspaceFromSidebar(user: ReturnType<typeof userEvent.setup>) {
  await user.click(screen.getByRole("button", { name: "Add workspace or SSH connection" }));
  await user.click(await screen.findByRole("menuitem", { name: /^Add workspace/ }));
}

describe("WorkspacePage", () => {
  let shell: FakeShell;
  beforeEach(() => {
    FakeTerminal.all = [];
    shell = installFakeShell()
      .on("terminal_create", { success: true, pid: 1 })
      .on("terminal_resize", { success: true })
      .on("terminal_write", { success: true })
      .on("terminal_kill", { success: true });
  });

  it("starts each slot's terminal with its command, folder, title and workspace, and marks it running", async () => {
    const id = useWorkspaceStore.getState().createWorkspace("proj", 2, "/home/u/proj", "bash");
    renderPage();
    await flushPromises();
    expect(shell.callsOf("terminal_create")).toEqual([
      { id: "slot-1", cwd: "/home/u/proj", command: "bash", label: "Slot 1", workspaceId: id },
      { id: "slot-2", cwd: "/home/u/proj", command: "bash", label: "Slot 2", workspaceId: id },
    ]);
    expect(slots().map((s) => s.status)).toEqual(["running", "running"]);
    expect(within(pane("Slot 1")).getByText("Running")).toBeTruthy();
  });

  it("a slot stored as stopped shows running once its terminal is started again (after a restart)", async () => {
    const id = useWorkspaceStore.getState().createWorkspace("proj", 2, "/home/u/proj");
    const [a, b] = slots();
    useWorkspaceStore.getState().updateSlot(id, a.id, { status: "error" });
    useWorkspaceStore.getState().updateSlot(id, b.id, { status: "idle" });
    renderPage();
    await flushPromises();
    expect(createdIds(shell)).toEqual([a.id, b.id]);
    expect(slots().map((s) => s.status)).toEqual(["running", "running"]);
    expect(within(pane("Slot 1")).getByText("Running")).toBeTruthy();
  });

  it("splitting keeps the first terminal running; closing the split pane ends only the new one", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 1, "/p", "claude");
    renderPage();
    await flushPromises();
    const first = FakeTerminal.all[0];
    await user.click(within(pane("Slot 1")).getByRole("button", { name: "Split pane horizontally" }));
    await flushPromises();
    const [, added] = createdIds(shell);
    expect(createdIds(shell)).toHaveLength(2);
    expect(added).toMatch(/^slot-1-s[0-9a-f-]{36}$/);
    expect(shell.callsOf("terminal_create")[1]).toMatchObject({ cwd: "/p", label: "Slot 1" });
    expect(shell.callsOf("terminal_create")[1].command).toBeUndefined();
    expect(first.disposed).toBe(false);
    expect(within(pane("Slot 1")).getByText("2 panes")).toBeTruthy();
    expect(screen.getByRole("separator", { name: "Resize columns" }).getAttribute("aria-valuenow")).toBe("50");

    // The first pane has no close tool of its own; the new one has.
    const closers = within(pane("Slot 1")).getAllByRole("button", { name: "Close this split pane" });
    expect(closers).toHaveLength(1);
    await user.click(closers[0]);
    await flushPromises();
    expect(killedIds(shell)).toEqual([added]);
    expect(first.disposed).toBe(false);
    expect(createdIds(shell)).toHaveLength(2);
    expect(within(pane("Slot 1")).queryByText("2 panes")).toBeNull();
  });

  it("closing a pane kills every terminal of its tree, then removes the slot", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 2, "/p");
    renderPage();
    await flushPromises();
    await user.click(within(pane("Slot 1")).getByRole("button", { name: "Split pane vertically" }));
    const splitId = createdIds(shell)[2];
    await user.click(within(pane("Slot 1")).getByRole("button", { name: "Close terminal" }));
    await waitFor(() => expect(slots().map((s) => s.id)).toEqual(["slot-2"]));
    expect(killedIds(shell).slice(0, 2)).toEqual(["slot-1", splitId]);
    expect(screen.queryByRole("region", { name: "Terminal: Slot 1" })).toBeNull();
    expect(killedIds(shell)).not.toContain("slot-2");
  });

  it("an exit sets its slot idle for 0 and stopped otherwise; split-pane exits change nothing", async () => {
    useWorkspaceStore.getState().createWorkspace("proj", 2, "/p");
    renderPage();
    await flushPromises();
    act(() => shell.emit("terminal:exit", { id: "slot-1", exitCode: 2 }));
    act(() => shell.emit("terminal:exit", { id: "slot-2", exitCode: 0 }));
    act(() => shell.emit("terminal:exit", { id: "slot-2-sabc", exitCode: 9 }));
    expect(slots().map((s) => s.status)).toEqual(["error", "idle"]);
    expect(within(pane("Slot 1")).getByText("Stopped")).toBeTruthy();
    expect(FakeTerminal.all[0].text).toContain("[Process exited with code 2]");
  });

  it("New pane adds a slot to the pane's session in the pane's folder, up to 13", async () => {
    const user = userEvent.setup();
    const id = useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    useWorkspaceStore.getState().addSlot(id, { sessionId: "k", workingDirectory: "/p/sub", title: "Agent" });
    renderPage();
    await flushPromises();
    await user.click(within(pane("Agent")).getByRole("button", { name: "New pane or agent" }));
    expect(screen.queryByText(/panes\. Close one/)).toBeNull();
    await user.click(screen.getByRole("menuitem", { name: "Codex" }));
    expect(slots()[1]).toMatchObject({ sessionId: "k", title: "Codex", command: "codex", workingDirectory: "/p/sub" });
    await flushPromises();
    expect(shell.callsOf("terminal_create").at(-1)).toMatchObject({ command: "codex", cwd: "/p/sub" });

    for (let i = 0; i < 11; i++) act(() => useWorkspaceStore.getState().addSlot(id, { sessionId: "k" }));
    await user.click(within(pane("Agent")).getByRole("button", { name: "New pane or agent" }));
    // At the limit every entry is disabled and says why; choosing one adds nothing.
    const entries = within(screen.getByRole("menu", { name: "New pane or agent" })).getAllByRole("menuitem");
    expect(entries.map((e) => e.getAttribute("aria-disabled"))).toEqual(["true", "true", "true", "true", "true"]);
    for (const e of entries) {
      const reason = document.getElementById(e.getAttribute("aria-describedby") ?? "");
      expect(reason?.textContent).toBe("A session holds at most 13 panes. Close one to add another.");
      expect(screen.getByRole("menu", { name: "New pane or agent" }).contains(reason)).toBe(true);
    }
    await user.click(screen.getByRole("menuitem", { name: "Terminal" }));
    expect(slots()).toHaveLength(13);
  });

  it("maximising hides the other panes without ending them; Escape restores", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 3, "/p");
    renderPage();
    await flushPromises();
    await user.click(within(pane("Slot 2")).getByRole("button", { name: "Maximize pane" }));
    const cell = (id: string) => document.querySelector<HTMLElement>(`[data-slot-id="${id}"]`)!;
    expect(cell("slot-1").hidden).toBe(true);
    expect(cell("slot-2").style.width).toBe("100%");
    expect(killedIds(shell)).toEqual([]);
    within(pane("Slot 2")).getByRole("button", { name: "Restore pane" }).focus();
    await user.keyboard("{Escape}");
    expect(cell("slot-1").hidden).toBe(false);
  });

  it("Escape restores a pane maximised from its menu, and the focus stays in the pane", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 2, "/p");
    renderPage();
    await flushPromises();
    const cell = (id: string) => document.querySelector<HTMLElement>(`[data-slot-id="${id}"]`)!;
    await user.click(within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }));
    await user.click(screen.getByRole("menuitem", { name: "Maximize pane" }));
    expect(cell("slot-1").hidden).toBe(true);
    expect(pane("Slot 2").contains(document.activeElement)).toBe(true);
    await user.keyboard("{Escape}");
    expect(cell("slot-1").hidden).toBe(false);

    // With the focus nowhere, Escape restores the maximised pane all the same.
    await user.click(within(pane("Slot 1")).getByRole("button", { name: "Maximize pane" }));
    expect(cell("slot-2").hidden).toBe(true);
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    await user.keyboard("{Escape}");
    expect(cell("slot-2").hidden).toBe(false);
  });

  it("a shell that could not start shows as failed in its pane and the sidebar, and is stored as an error", async () => {
    shell.on("terminal_create", ({ command }: Record<string, unknown>) =>
      command === "zsh" ? { success: false, error: "Zsh is not installed" } : { success: true, pid: 1 });
    const id = useWorkspaceStore.getState().createWorkspace("Zsh 1", 1, "", "zsh");
    useWorkspaceStore.getState().addSlot(id, { sessionId: "s2", title: "Other", command: "bash" });
    renderPage();
    await flushPromises();
    expect(slots().map((s) => s.status)).toEqual(["error", "running"]);
    expect(within(pane("Slot 1")).getByRole("alert").textContent).toContain("Zsh is not installed");
    expect(within(pane("Slot 1")).getByText("Failed")).toBeTruthy();
    expect(within(pane("Slot 1")).queryByText("Running")).toBeNull();
    const rows = Array.from(document.querySelectorAll(".qv-session-row"), (r) => r.textContent);
    expect(rows.find((t) => t?.includes("Slot 1"))).toContain("Failed");
    expect(rows.find((t) => t?.includes("Other"))).toContain("Running");
    // Stored as the error it is, so a restart does not read it as running.
    const stored = JSON.parse(localStorage.getItem("workspace-command-grid-workspaces")!);
    expect(stored.state.workspaces[0].slots.map((s: { status: string }) => s.status)).toEqual(["error", "running"]);
    expect(stored.state).not.toHaveProperty("startErrors");
  });

  it("Ctrl+Shift+W closing a split pane gives the keys to the pane's remaining terminal", async () => {
    useWorkspaceStore.getState().createWorkspace("proj", 2, "/p");
    renderPage();
    await flushPromises();
    within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }).focus();
    act(() => window.dispatchEvent(new Event("shortcut:split-right")));
    await flushPromises();
    const own = FakeTerminal.all[1];
    own.focus.mockClear();
    // The focus is in the split when its close key is pressed.
    act(() => window.dispatchEvent(new Event("shortcut:close-pane")));
    await flushPromises();
    expect(createdIds(shell)).toHaveLength(3);
    expect(killedIds(shell)).toEqual([createdIds(shell)[2]]);
    expect(own.focus).toHaveBeenCalled();
    expect(FakeTerminal.all[0].focus).not.toHaveBeenCalledAfter(own.focus);
  });

  it("switching workspaces hides the earlier docks and keeps their terminals", async () => {
    const a = useWorkspaceStore.getState().createWorkspace("a", 1, "/a");
    const b = useWorkspaceStore.getState().createWorkspace("b", 0, "/b");
    useWorkspaceStore.getState().addSlot(b, { title: "B1" });
    renderPage(`/workspace/${a}`);
    await flushPromises();
    expect(useWorkspaceStore.getState().activeWorkspaceId).toBe(a);
    act(() => useWorkspaceStore.getState().switchWorkspace(b));
    await flushPromises();
    expect(killedIds(shell)).toEqual([]);
    const hiddenDock = document.querySelector<HTMLElement>(`[data-slot-id="slot-1"]`)!.closest<HTMLElement>(".qv-dock")!;
    expect(hiddenDock.hidden).toBe(true);
    act(() => useWorkspaceStore.getState().switchWorkspace(a));
    expect(hiddenDock.hidden).toBe(false);
    expect(createdIds(shell)).toHaveLength(2);
  });

  it("adds a workspace from a chosen folder, reusing one with the same folder", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("first", 0, "/first");
    shell.on("dialog_open_directory", picked("/home/u/new-proj"));
    renderPage();
    await addWorkspaceFromSidebar(user);
    await waitFor(() => expect(useWorkspaceStore.getState().workspaces).toHaveLength(2));
    const added = useWorkspaceStore.getState().workspaces[1];
    expect(added).toMatchObject({ name: "new-proj", workingDirectory: "/home/u/new-proj", slots: [] });
    expect(path).toBe(`/workspace/${added.id}`);

    act(() => useWorkspaceStore.getState().archiveWorkspace(added.id, true));
    act(() => useWorkspaceStore.getState().switchWorkspace(useWorkspaceStore.getState().workspaces[0].id));
    await addWorkspaceFromSidebar(user);
    await waitFor(() => expect(useWorkspaceStore.getState().activeWorkspaceId).toBe(added.id));
    expect(useWorkspaceStore.getState().workspaces).toHaveLength(2);
    expect(useWorkspaceStore.getState().workspaces[1].isArchived).toBe(false);
  });

  it("reports the workspace limit and picker failures in the notice line; a cancel does nothing", async () => {
    const user = userEvent.setup();
    for (let i = 0; i < 10; i++) useWorkspaceStore.getState().createWorkspace(`w${i}`, 0, `/w${i}`);
    shell.on("dialog_open_directory", { canceled: true, filePaths: [] });
    renderPage();
    await addWorkspaceFromSidebar(user);
    await flushPromises();
    expect(screen.queryByRole("alert")).toBeNull();
    shell.on("dialog_open_directory", picked("/eleven"));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await addWorkspaceFromSidebar(user);
    expect((await screen.findByRole("alert")).textContent).toBe("Workspace limit reached.");
    shell.reject("dialog_open_directory", "boom");
    await addWorkspaceFromSidebar(user);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Could not choose a folder. Please try again."));
  });

  it("the sidebar's settings and profile actions open the settings page over the page, and closing it returns", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 1, "/p");
    renderPage();
    const before = path;
    await user.click(screen.getByRole("button", { name: "Open settings" }));
    const overlay = await screen.findByRole("dialog", { name: "Settings" });
    expect(await within(overlay).findByRole("tab", { name: /Appearance/, selected: true })).toBeTruthy();
    expect(path).toBe(before);
    // The page and its terminal stay mounted under the overlay.
    expect(document.querySelector("[data-slot-id]")).not.toBeNull();
    await user.click(within(overlay).getByRole("button", { name: "Back from settings" }));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    expect(path).toBe(before);

    await user.click(screen.getByRole("button", { name: "Open profile" }));
    const account = await screen.findByRole("dialog", { name: "Settings" });
    expect(await within(account).findByRole("tab", { name: /Account/, selected: true })).toBeTruthy();
  });

  it("pane shortcuts act on the pane holding the focus; Close split panes keeps only the slot's own terminal", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 2, "/p");
    renderPage();
    await flushPromises();
    within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }).focus();
    act(() => window.dispatchEvent(new Event("shortcut:split-right")));
    act(() => window.dispatchEvent(new Event("shortcut:split-down")));
    await flushPromises();
    const made = createdIds(shell).slice(2);
    expect(made).toHaveLength(2);
    expect(made.every((id) => id.startsWith("slot-2-s"))).toBe(true);
    // The second split went to the pane the first one made, which took the focus.
    expect(made[1].startsWith(`${made[0]}-s`)).toBe(true);
    expect(within(pane("Slot 1")).queryByText(/panes/)).toBeNull();

    await user.click(within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }));
    // The menu shows the chords that work from the pane's terminal: Ctrl+D stays with the shell there.
    const hint = (item: string) => screen.getByRole("menuitem", { name: new RegExp(`^${item}`) }).textContent?.replace(item, "");
    expect(hint("Split Right")).toMatch(/^Ctrl\s*\+?\s*Shift\s*\+?\s*R$/);
    expect(hint("Close Pane")).toMatch(/^Ctrl\s*\+?\s*Shift\s*\+?\s*W$/);
    await user.click(screen.getByRole("menuitem", { name: "Close split panes" }));
    await flushPromises();
    expect(killedIds(shell).sort()).toEqual([...made].sort());
    expect(slots().map((s) => s.id)).toEqual(["slot-1", "slot-2"]);

    // Unsplit, the close-pane shortcut closes the whole slot.
    within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }).focus();
    act(() => window.dispatchEvent(new Event("shortcut:close-pane")));
    await waitFor(() => expect(slots().map((s) => s.id)).toEqual(["slot-1"]));
  });

  it("with the focus in no pane, pane shortcuts act on the pane last focused or clicked, else the first", async () => {
    useWorkspaceStore.getState().createWorkspace("proj", 3, "/p");
    renderPage();
    await flushPromises();
    const shortcut = async (name: string) => {
      act(() => window.dispatchEvent(new Event(name)));
      await flushPromises();
    };
    const madeSince = (n: number) => createdIds(shell).slice(n);
    (document.activeElement as HTMLElement | null)?.blur();
    let before = createdIds(shell).length;
    await shortcut("shortcut:split-right");
    expect(madeSince(before).map((id) => id.split("-s")[0])).toEqual(["slot-1"]);

    // Clicking a pane's title makes it the active one; the focus stays outside the panes.
    fireEvent.pointerDown(within(pane("Slot 3")).getByText("Slot 3"));
    before = createdIds(shell).length;
    await shortcut("shortcut:split-down");
    expect(madeSince(before).map((id) => id.split("-s")[0])).toEqual(["slot-3"]);

    // A pane that held the focus stays active once the focus leaves for the rest of the page.
    act(() => within(pane("Slot 2")).getByRole("button", { name: "Pane actions" }).focus());
    act(() => screen.getByRole("button", { name: "Toggle workspace sidebar" }).focus());
    before = createdIds(shell).length;
    await shortcut("shortcut:split-right");
    expect(madeSince(before).map((id) => id.split("-s")[0])).toEqual(["slot-2"]);
    await shortcut("shortcut:close-pane");
    await waitFor(() => expect(killedIds(shell).map((id) => id.split("-s")[0])).toEqual(["slot-2"]));
    expect(slots().map((s) => s.id)).toEqual(["slot-1", "slot-2", "slot-3"]);

    // With the focus in a dialog over the page, nothing happens to the panes behind it.
    const dialog = document.body.appendChild(document.createElement("div"));
    dialog.setAttribute("role", "dialog");
    const inDialog = dialog.appendChild(document.createElement("button"));
    act(() => inDialog.focus());
    before = createdIds(shell).length;
    await shortcut("shortcut:split-right");
    await shortcut("shortcut:close-pane");
    expect(madeSince(before)).toEqual([]);
    expect(slots().map((s) => s.id)).toEqual(["slot-1", "slot-2", "slot-3"]);
    dialog.remove();
  });

  it("dropping a pane on another's left edge puts them side by side and stores the layout for that session only", async () => {
    const id = useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    for (const title of ["A", "B", "C"]) useWorkspaceStore.getState().addSlot(id, { sessionId: "k", title });
    useWorkspaceStore.getState().addSlot(id, { title: "Other" });
    useWorkspaceStore.getState().selectSession(id, "k");
    renderPage();
    await flushPromises();
    const [a, b] = slots().map((s) => s.id);
    const box = (left: number, top: number) => () => ({ left, top, width: 100, height: 100, right: left + 100, bottom: top + 100, x: left, y: top, toJSON() {} }) as DOMRect;
    document.querySelector<HTMLElement>(`[data-slot-id="${a}"]`)!.getBoundingClientRect = box(0, 0);
    document.querySelector<HTMLElement>(`[data-slot-id="${b}"]`)!.getBoundingClientRect = box(100, 0);
    const grip = within(pane("B")).getByRole("button", { name: "Move B pane" });
    fireEvent.pointerDown(grip, { button: 0, clientX: 150, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 4, clientY: 50 });
    expect(within(pane("A")).getByText("Dock left")).toBeTruthy();
    fireEvent.pointerUp(window, { clientX: 4, clientY: 50 });
    const ws = useWorkspaceStore.getState().getActiveWorkspace()!;
    const c = ws.slots[2].id;
    expect(ws.sessionLayouts).toEqual({ k: { axis: "y", ratio: 0.5, children: [{ axis: "x", children: [b, a] }, c] } });
    expect(killedIds(shell)).toEqual([]);
  });

  it("keyboard dragging: Space picks a pane up, the arrows move it, Space docks it", async () => {
    const id = useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    for (const title of ["A", "B"]) useWorkspaceStore.getState().addSlot(id, { sessionId: "k", title });
    renderPage();
    await flushPromises();
    const box = (left: number, top: number, width = 100, height = 100) => () =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} }) as DOMRect;
    const [a, b] = slots().map((s) => s.id);
    document.querySelector<HTMLElement>(`[data-slot-id="${a}"]`)!.getBoundingClientRect = box(0, 0);
    document.querySelector<HTMLElement>(`[data-slot-id="${b}"]`)!.getBoundingClientRect = box(100, 0);
    const paneGrip = within(pane("B")).getByRole("button", { name: "Move B pane" });
    fireEvent.keyDown(paneGrip, { key: " " });
    for (let i = 0; i < 5; i++) fireEvent.keyDown(paneGrip, { key: "ArrowLeft" });
    expect(within(pane("A")).getByText("Dock left")).toBeTruthy();
    fireEvent.keyDown(paneGrip, { key: " " });
    expect(useWorkspaceStore.getState().getActiveWorkspace()!.sessionLayouts).toEqual({ k: { axis: "x", children: [b, a] } });
    expect(within(pane("A")).queryByText(/^Dock /)).toBeNull();
  });

  it("keyboard dragging carries a panel onto the one nearest the moved point; Escape cancels", async () => {
    useWorkspaceStore.getState().createWorkspace("proj", 1, "/p");
    renderPage();
    await flushPromises();
    const box = (left: number, top: number, width: number, height: number) => () =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} }) as DOMRect;
    // Terminals between Workspaces and Editor, carried right onto Editor.
    act(() => window.dispatchEvent(new Event("shortcut:editor")));
    await flushPromises();
    const panelBox = { workspaces: box(0, 0, 200, 600), terminals: box(200, 0, 600, 600), editor: box(800, 0, 400, 600) };
    for (const [panel, rect] of Object.entries(panelBox))
      document.querySelector<HTMLElement>(`[data-panel="${panel}"]`)!.getBoundingClientRect = rect;
    const panelGrip = screen.getByRole("button", { name: "Move Terminals panel" });
    fireEvent.keyDown(panelGrip, { key: " " });
    expect(document.querySelector('[data-panel="workspaces"]')!.hasAttribute("data-drop-target")).toBe(true);
    for (let i = 0; i < 5; i++) fireEvent.keyDown(panelGrip, { key: "ArrowRight" });
    expect(document.querySelector('[data-panel="editor"]')!.hasAttribute("data-drop-target")).toBe(true);
    fireEvent.keyDown(panelGrip, { key: " " });
    expect(usePanelLayoutStore.getState().panels).toEqual(["workspaces", "files", "editor", "terminals"]);
    expect(document.querySelector("[data-drop-target]")).toBeNull();
    // Escape cancels a drag: nothing moves, and the next Space picks up again.
    fireEvent.keyDown(panelGrip, { key: " " });
    fireEvent.keyDown(panelGrip, { key: "Escape" });
    fireEvent.keyDown(panelGrip, { key: "ArrowLeft" });
    expect(document.querySelector("[data-drop-target]")).toBeNull();
    expect(usePanelLayoutStore.getState().panels).toEqual(["workspaces", "files", "editor", "terminals"]);
    usePanelLayoutStore.getState().reset();
  });

  it("goes home when there are no workspaces", async () => {
    renderPage("/workspace");
    await waitFor(() => expect(path).toBe("/"));
  });

  it("orders panels by the layout store, toggles them from the header, and locks dragging", async () => {
    const user = userEvent.setup();
    useWorkspaceStore.getState().createWorkspace("proj", 1, "");
    usePanelLayoutStore.setState({ panels: ["terminals", "editor", "files", "workspaces"] });
    renderPage();
    await flushPromises();
    const order = () => Array.from(document.querySelectorAll<HTMLElement>("[data-panel]")).map((e) => e.dataset.panel);
    expect(order()).toEqual(["terminals", "editor", "workspaces"]);
    // Without a folder there is no root: Files and Quick open are unavailable.
    expect((screen.getByRole("button", { name: "Files" }) as HTMLButtonElement).disabled).toBe(true);
    await user.click(screen.getByRole("button", { name: "Toggle workspace sidebar" }));
    expect(order()).toEqual(["terminals", "editor"]);
    act(() => window.dispatchEvent(new Event("shortcut:sidebar")));
    expect(order()).toEqual(["terminals", "editor", "workspaces"]);
    expect((screen.getByRole("button", { name: "Move Terminals panel" }) as HTMLButtonElement).disabled).toBe(false);
    act(() => usePanelLayoutStore.getState().setLocked(true));
    expect((screen.getByRole("button", { name: "Move Terminals panel" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(pane("Slot 1")).getByRole("button", { name: "Move Slot 1 pane" }) as HTMLButtonElement).disabled).toBe(true);
    usePanelLayoutStore.getState().reset();
  });
});

describe("WorkspacePage behind another page", () => {
  const press = (key: string) => fireEvent.keyDown(document.body, { key, code: `Key${key.toUpperCase()}`, ctrlKey: true });
  /** Navigates and waits until the workspace page's host is shown or hidden accordingly. */
  const goTo = async (hash: string) => {
    window.location.hash = hash;
    await waitFor(() => expect(document.querySelector<HTMLElement>('[data-host="space"]')!.hidden).toBe(hash !== "/workspace"));
  };
  const shownPanels = () =>
    Array.from(document.querySelectorAll<HTMLElement>(".qv-workspace-page > [data-panel]")).filter((e) => !e.hidden).map((e) => e.dataset.panel);

  it("ignores its shortcuts while hidden, and its open overlays hide with it", async () => {
    useWorkspaceStore.getState().createWorkspace("proj", 0, "/home/u/proj");
    const { shell } = await renderSignedIn("/workspace");
    shell.on("storage_load", null).on("file_list", { success: true, entries: [] });
    await screen.findByRole("button", { name: "Quick open file search" });
    const before = shownPanels();
    expect(before).toContain("workspaces");

    await goTo("/chat");
    await screen.findByRole("textbox", { name: "Message" });
    for (const key of ["p", "b", "e"]) press(key);
    await flushPromises();
    expect(screen.queryByRole("dialog", { name: "Quick Open", hidden: true })).toBeNull();
    await goTo("/workspace");
    expect(shownPanels()).toEqual(before);

    // Quick Open left open when another page shows is not on that page, and is back with its own page.
    press("p");
    await screen.findByRole("dialog", { name: "Quick Open" });
    await goTo("/chat");
    expect(screen.queryByRole("dialog", { name: "Quick Open" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Quick Open", hidden: true }).closest("[hidden]")).not.toBeNull();
    await goTo("/workspace");
    expect(screen.getByRole("dialog", { name: "Quick Open" })).toBeTruthy();
  });
});

describe("WorkspacePage: the program's close", () => {
  // When the exits of the terminals the close ends reach the page, against the
  // close dialog's kills (held until the test answers them) and its confirmation.
  const MOMENTS = ["before its kill is answered", "once its kill is answered", "when the close is confirmed", "after the close was answered"] as const;

  it.each(MOMENTS)("exits it caused arriving %s leave the panes idle; programs that failed by themselves keep their error", async (moment) => {
    const user = userEvent.setup();
    const shell = installFakeShell()
      .on("terminal_create", { success: true, pid: 1 })
      .on("terminal_resize", { success: true })
      .on("terminal_write", { success: true });
    const store = useWorkspaceStore.getState();
    // A workspace shown earlier: its pane is ended by the back end's stop-all, not by the dialog's kills.
    const earlier = store.createWorkspace("earlier", 1, "/e");
    const shown = store.createWorkspace("shown", 5, "/p");
    const other = useWorkspaceStore.getState().workspaces[0].slots[0].id;
    store.updateSlot(earlier, other, { status: "running" });
    // A sleep (129 from the hangup), a job deaf to it (137 after the grace), one whose program fails by
    // itself while the close runs, an editor (1, its own status on the hangup), one that failed before the close.
    const [sleeper, deaf, failing, editor, failed] = useWorkspaceStore.getState().workspaces[1].slots.map((x) => x.id);
    const code: Record<string, number> = { [sleeper]: 129, [deaf]: 137, [editor]: 1, [other]: 129 };
    const status = () => Object.fromEntries(useWorkspaceStore.getState().workspaces.flatMap((w) => w.slots.map((x) => [x.id, x.status])));
    const exit = (id: string) => act(() => shell.emit("terminal:exit", id === failing ? { id, exitCode: 3 } : { id, exitCode: code[id], stopped: true }));

    renderPage(`/workspace/${shown}`);
    render(<CloseDialog />);
    await waitFor(() => expect(Object.values(status()).filter((x) => x === "running")).toHaveLength(6));
    act(() => shell.emit("terminal:exit", { id: failed, exitCode: 2 }));

    const answers: Array<() => void> = [];
    shell.on("terminal_kill", (a: Record<string, unknown>) => new Promise((resolve) => answers.push(
      () => resolve(a.id === failing ? { success: false, error: "Terminal not found" } : { success: true }))));
    let confirmed = false;
    shell.on("window_confirm_close", () => {
      confirmed = true;
      return null;
    });
    act(() => {
      useUiStore.getState().setRunningCount(5);
      useUiStore.getState().showCloseConfirm();
    });
    await user.click(screen.getByRole("button", { name: "Close" }));
    const killed = [sleeper, deaf, failing, editor];
    for (const [i, id] of killed.entries()) {
      await waitFor(() => expect(killedIds(shell)).toHaveLength(i + 1));
      expect(killedIds(shell)[i]).toBe(id);
      if (moment === "before its kill is answered") exit(id);
      await act(async () => {
        answers[i]();
        await flushPromises();
      });
      if (moment === "once its kill is answered") exit(id);
    }
    await waitFor(() => expect(confirmed).toBe(true));
    if (moment === "when the close is confirmed") killed.forEach(exit);
    // The dialog stays until the window goes.
    await act(async () => {
      await flushPromises();
    });
    expect(screen.getByRole("alertdialog", { name: "Closing…" })).toBeTruthy();
    // The back end's stop-all ends what the dialog did not.
    exit(other);
    if (moment === "after the close was answered") killed.forEach(exit);

    expect(status()).toEqual({
      [other]: "idle", [sleeper]: "idle", [deaf]: "idle", [failing]: "error", [editor]: "idle", [failed]: "error",
    });
  });
});

// jsdom measures no text; the editor only needs the calls to exist.
Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

describe("WorkspacePage: keys typed while a chosen file opens", () => {
  beforeEach(() => {
    FakeTerminal.all = [];
    resetQuickOpenIndex();
    const shell = installFakeShell()
      .on("terminal_create", { success: true, pid: 1 })
      .on("terminal_resize", { success: true })
      .on("terminal_write", { success: true })
      .on("storage_load", null)
      .on("storage_save", { success: true });
    new MemoryFiles().put("/r/src/util.ts", "export const x = 1;\n").put("/r/readme.md", "# r\n")
      .put("/r/notes.txt", "one\n  the needle line\n").attach(shell);
    useWorkspaceStore.getState().createWorkspace("proj", 1, "/r");
  });

  /** The editor's view once the file shows in it (the editor's chunk loads first, slow on a busy machine). */
  async function editorOf(tab: RegExp) {
    await screen.findByRole("tab", { name: tab, selected: true }, { timeout: 20000 });
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    const { EditorView } = await import("@codemirror/view");
    return { content, view: EditorView.findFromDOM(content)! };
  }

  it("Quick open: an Enter typed before the query's rows come opens its best file, and every key after it lands in the editor in order", async () => {
    const user = userEvent.setup();
    renderPage();
    await flushPromises();
    await user.click(screen.getByRole("button", { name: "Quick open file search" }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("File search")));
    // At once, long before the rows (200 ms) and the editor's chunk: nothing goes into the query or the page.
    await user.keyboard("util{Enter}QQQ{Backspace}Q(");
    const { content, view } = await editorOf(/^util\.ts/);
    // Backspace took a Q off; the caret follows the keys.
    await waitFor(() => expect(view.state.doc.line(1).text).toBe("QQQ(export const x = 1;"));
    expect(view.state.selection.main.head).toBe(4);
    expect(document.activeElement).toBe(content);
    expect(screen.queryByRole("dialog", { name: "Quick Open" })).toBeNull();
  });

  it("a content-search hit opens with the caret on the match, and the keys typed right after the Enter land there", async () => {
    const user = userEvent.setup();
    renderPage();
    await flushPromises();
    await user.click(screen.getByRole("button", { name: "Files" }));
    await user.click(await screen.findByRole("tab", { name: "Search" }));
    await user.type(screen.getByLabelText("Search in files"), "needle");
    await waitFor(() => expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["notes.txt:2the needle line"]), { timeout: 3000 });
    await user.keyboard("{Enter}ab");
    const { content, view } = await editorOf(/^notes\.txt/);
    await waitFor(() => expect(view.state.doc.line(2).text).toBe("  the abneedle line"));
    expect(view.state.selection.main.head).toBe(view.state.doc.line(2).from + 8);
    expect(screen.getByText("Col 9")).toBeTruthy();
    expect(document.activeElement).toBe(content);
  });
});
