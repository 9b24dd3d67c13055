import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { registerSwarmSource, DEFAULT_SWARM_SOURCE } from "../stores/sources";
import { useProductSessionStore } from "../stores/productSessionStore";
import { useUpdateStore } from "../stores/updateStore";
import { MAX_WORKSPACES, useWorkspaceStore } from "../stores/workspaceStore";
import { flushPromises, installFakeShell, type FakeShell } from "../test/fakeShell";
import { useAuthStore } from "../stores/authStore";
import { profileLines } from "./SidebarFooter";
import { WorkspaceSidebar } from "./WorkspaceSidebar";

let where = { pathname: "", state: undefined as unknown };
function Probe() {
  const l = useLocation();
  where = { pathname: l.pathname, state: l.state };
  return null;
}

const callbacks = { onNewWorkspace: vi.fn(), onSettings: vi.fn(), onProfile: vi.fn() };

function renderSidebar(at = "/") {
  return render(
    <MemoryRouter initialEntries={[at]} useTransitions={false}>
      <WorkspaceSidebar {...callbacks} />
      <Probe />
    </MemoryRouter>,
  );
}

const ws = () => useWorkspaceStore.getState();
const openWorkspaceMenu = (name: string) => {
  const line = screen.getByRole("button", { name: `Collapse ${name}` }).parentElement!;
  fireEvent.contextMenu(line, { clientX: 50, clientY: 60 });
  return screen.getByRole("menu", { name: `${name} actions` });
};

describe("WorkspaceSidebar", () => {
  let shell: FakeShell;
  let removeSwarm: (() => void) | undefined;
  beforeEach(() => {
    shell = installFakeShell().on("terminal_kill", { success: true });
    Object.values(callbacks).forEach((f) => f.mockClear());
  });
  afterEach(() => removeSwarm?.());

  it("lists pinned workspaces only under Pinned, shows the empty text, and saves section states", async () => {
    const user = userEvent.setup();
    ws().createWorkspace("alpha", 0, "/p/alpha");
    renderSidebar();
    const pinned = screen.getByRole("region", { name: "Pinned" });
    expect(within(pinned).getByText("Pin a workspace to keep it here.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Pin alpha" }));
    expect(within(screen.getByRole("region", { name: "Pinned" })).getByRole("button", { name: "Unpin alpha" })).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Folders" })).queryByRole("button", { name: /alpha/ })).toBeNull();

    const header = within(screen.getByRole("region", { name: "Pinned" })).getByRole("button", { name: "Pinned" });
    await user.click(header);
    expect(localStorage.getItem("quorvelle-sidebar-section-pinned")).toBe("collapsed");
    expect(header.textContent).toBe("Pinned1");
    expect(header.getAttribute("aria-expanded")).toBe("false");
    await user.click(header);
    expect(localStorage.getItem("quorvelle-sidebar-section-pinned")).toBe("expanded");
  });

  it("reads the stored width back and resizes with the keys and a double click, saving each change", () => {
    localStorage.setItem("quorvelle-sidebar-width", "500");
    renderSidebar();
    const sep = screen.getByRole("separator", { name: "Resize sidebar" });
    expect(sep.getAttribute("aria-valuenow")).toBe("360");
    fireEvent.keyDown(sep, { key: "ArrowLeft" });
    expect(sep.getAttribute("aria-valuenow")).toBe("344");
    expect(localStorage.getItem("quorvelle-sidebar-width")).toBe("344");
    fireEvent.keyDown(sep, { key: "Home" });
    expect(sep.getAttribute("aria-valuenow")).toBe("200");
    fireEvent.keyDown(sep, { key: "ArrowLeft" });
    expect(sep.getAttribute("aria-valuenow")).toBe("200");
    fireEvent.keyDown(sep, { key: "End" });
    expect(sep.getAttribute("aria-valuenow")).toBe("360");
    fireEvent.doubleClick(sep);
    expect(localStorage.getItem("quorvelle-sidebar-width")).toBe("248");
    fireEvent.pointerDown(sep, { button: 0, clientX: 100 });
    fireEvent.pointerMove(sep, { clientX: 130.4 });
    fireEvent.pointerUp(sep);
    expect(sep.getAttribute("aria-valuenow")).toBe("278");
  });

  it("groups terminals into sessions; clicking one opens the workspace page; closing one kills its terminals", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 0, "/p/alpha");
    ws().addSlot(id, { sessionId: "s1", title: "Claude Code" });
    ws().addSlot(id, { sessionId: "s1", title: "Claude Code" });
    ws().addSlot(id, { sessionId: "s2", title: "Codex" });
    renderSidebar();
    expect(screen.getByRole("button", { name: "alpha" }).getAttribute("aria-describedby")).toBeTruthy();
    expect(screen.getByText("2 sessions", { selector: "[hidden]" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Codex" }));
    expect(where.pathname).toBe(`/workspace/${id}`);
    expect(ws().workspaces[0].activeSessionId).toBe("s2");

    const [a, b] = ws().workspaces[0].slots.map((s) => s.id);
    await user.click(screen.getByRole("button", { name: "Close terminal session Claude Code" }));
    await flushPromises();
    expect(shell.callsOf("terminal_kill").map((x) => x.id)).toEqual([a, b]);
    expect(ws().workspaces[0].slots.map((s) => s.title)).toEqual(["Codex"]);
  });

  it("renames and closes a terminal session from its menu", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 0, "/p/alpha");
    ws().addSlot(id, { sessionId: "s1", title: "Terminal" });
    ws().addSlot(id, { sessionId: "s1", title: "Terminal" });
    renderSidebar();
    const row = screen.getByRole("button", { name: /^Terminal/ }).closest("li")!;
    fireEvent.contextMenu(row, { clientX: 5, clientY: 5 });
    let menu = screen.getByRole("menu", { name: "Session actions" });
    expect(document.activeElement).toBe(within(menu).getByRole("menuitem", { name: "Rename Session…" }));
    await user.click(within(menu).getByRole("menuitem", { name: "Rename Session…" }));
    const field = screen.getByRole("textbox", { name: "Session name" });
    expect(field.getAttribute("maxlength")).toBe("100");
    await user.clear(field);
    expect((screen.getByRole("button", { name: "Save name" }) as HTMLButtonElement).disabled).toBe(true);
    await user.type(field, "  Pair  ");
    await user.click(screen.getByRole("button", { name: "Save name" }));
    expect(ws().workspaces[0].slots.map((s) => s.title)).toEqual(["Pair", "Pair"]);

    fireEvent.contextMenu(screen.getByRole("button", { name: /^Pair/ }).closest("li")!, { clientX: 5, clientY: 5 });
    menu = screen.getByRole("menu", { name: "Session actions" });
    shell.on("terminal_kill", (args: Record<string, unknown>) => (args.id === ws().workspaces[0].slots[1].id ? { success: false, error: "busy" } : { success: true }));
    await user.click(within(menu).getByRole("menuitem", { name: "Close Session (2 panes)" }));
    expect(await within(menu).findByRole("alert")).toHaveProperty("textContent", "Some terminals could not be closed. Please retry.");
    expect(ws().workspaces[0].slots).toHaveLength(1);
  });

  it("refuses to delete a workspace with a canvas session and closes nothing", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 1, "/p/alpha");
    useProductSessionStore.setState({ sessions: [{ id: "c1", workspaceId: id, product: "didevidido", name: "Canvas", snapshot: {} }] });
    renderSidebar();
    await user.click(within(openWorkspaceMenu("alpha")).getByRole("menuitem", { name: "Delete workspace…" }));
    const dialog = screen.getByRole("dialog", { name: "alpha actions" });
    await user.click(within(dialog).getByRole("button", { name: "Delete workspace" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("Close the Swarm and Canvas sessions in this workspace first.");
    expect(shell.callsOf("terminal_kill")).toEqual([]);
    expect(ws().workspaces).toHaveLength(1);
  });

  it("deletes a workspace after closing its terminals and goes home", async () => {
    const user = userEvent.setup();
    ws().createWorkspace("alpha", 2, "/p/alpha");
    renderSidebar("/workspace");
    await user.click(within(openWorkspaceMenu("alpha")).getByRole("menuitem", { name: "Delete workspace…" }));
    await user.click(screen.getByRole("button", { name: "Delete workspace" }));
    await waitFor(() => expect(ws().workspaces).toEqual([]));
    expect(shell.callsOf("terminal_kill").map((x) => x.id)).toEqual(["slot-1", "slot-2"]);
    expect(where.pathname).toBe("/");
  });

  it("renames, removes from the list, reveals and copies the path, with their failure texts", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 0, "/p/alpha");
    ws().createWorkspace("bare", 0, "");
    renderSidebar();
    expect(within(openWorkspaceMenu("bare")).getByRole("menuitem", { name: "Reveal in File Explorer" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();

    await user.click(within(openWorkspaceMenu("alpha")).getByRole("menuitem", { name: "Rename…" }));
    const field = screen.getByRole("textbox", { name: "Workspace name" });
    await user.clear(field);
    await user.type(field, " Beta ");
    await user.click(screen.getByRole("button", { name: "Save name" }));
    expect(ws().workspaces[0].name).toBe("Beta");

    shell.reject("project_reveal", "Could not open the file manager.");
    await user.click(within(openWorkspaceMenu("Beta")).getByRole("menuitem", { name: "Reveal in File Explorer" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not open this folder in the file manager.");
    expect(shell.callsOf("project_reveal")).toEqual([{ path: "/p/alpha" }]);
    shell.on("project_reveal", null);
    await user.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "Reveal in File Explorer" }));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());

    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await user.click(within(openWorkspaceMenu("Beta")).getByRole("menuitem", { name: "Copy Path" }));
    expect(writeText).toHaveBeenCalledWith("/p/alpha");
    writeText.mockRejectedValueOnce(new Error("denied"));
    await user.click(within(openWorkspaceMenu("Beta")).getByRole("menuitem", { name: "Copy Path" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not copy the path.");
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });

    const remove = within(openWorkspaceMenu("Beta")).getByRole("menuitem", { name: "Remove from list…" });
    expect(remove.getAttribute("aria-describedby")).toBeTruthy();
    await user.click(remove);
    await user.click(screen.getByRole("button", { name: "Remove from list" }));
    expect(ws().workspaces.find((w) => w.id === id)?.isArchived).toBe(true);
    expect(screen.queryByRole("button", { name: "Beta" })).toBeNull();
  });

  it("lists and creates worktrees; a branch starting with a hyphen keeps the button disabled", async () => {
    const user = userEvent.setup();
    ws().createWorkspace("alpha", 0, "/p/alpha");
    shell.on("project_worktrees", (args: Record<string, unknown>) => args.branch
      ? `worktree /p/alpha\0HEAD a\0branch refs/heads/main\0\0worktree /p/alpha/.worktrees/${String(args.branch)}\0HEAD a\0\0`
      : "worktree /p/alpha\0HEAD a\0branch refs/heads/main\0\0");
    renderSidebar();
    await user.click(within(openWorkspaceMenu("alpha")).getByRole("menuitem", { name: "Worktrees…" }));
    const list = await screen.findByRole("list", { name: "Worktrees" });
    expect(within(list).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["/p/alpha"]);
    expect(shell.callsOf("project_worktrees")).toEqual([{ path: "/p/alpha" }]);
    const create = screen.getByRole("button", { name: "Create worktree" }) as HTMLButtonElement;
    const field = screen.getByRole("textbox", { name: /New branch/ });
    expect(screen.getByText("Creates a worktree in .worktrees/feature-name within this project.")).toBeTruthy();
    await user.type(field, "-x");
    expect(create.disabled).toBe(true);
    await user.clear(field);
    await user.type(field, "feat_1");
    expect(screen.getByText("Creates a worktree in .worktrees/feat_1 within this project.")).toBeTruthy();
    await user.click(create);
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Worktrees" })).getAllByRole("listitem")).toHaveLength(2));
    expect(shell.callsOf("project_worktrees")[1]).toEqual({ path: "/p/alpha", branch: "feat_1" });
    expect((field as HTMLInputElement).value).toBe("");

    shell.reject("project_worktrees", "That worktree folder already exists.");
    await user.type(field, "feat_1");
    await user.click(create);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not read or create worktrees. Check Git, the repository, and whether the branch already exists.");
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("menu", { name: "alpha actions" })).toBeTruthy();
  });

  it("opens an SSH workspace whose post-connect command is one quoted word; the limit is reported", async () => {
    const user = userEvent.setup();
    renderSidebar();
    const connect = async (post: string) => {
      await user.click(screen.getByRole("button", { name: "Add workspace or SSH connection" }));
      await user.click(screen.getByRole("menuitem", { name: "Connect via SSH…" }));
      await user.type(screen.getByRole("textbox", { name: "Host" }), "example.org");
      await user.type(screen.getByRole("textbox", { name: /Post-connect command/ }), post);
      await user.click(screen.getByRole("button", { name: "Connect" }));
    };
    await connect("echo it's");
    const created = ws().workspaces[0];
    expect([created.name, created.workingDirectory, created.slots.map((s) => s.command)]).toEqual([
      "SSH workspace", "", ["ssh -t -- example.org 'echo it'\\''s'"],
    ]);
    expect(where.pathname).toBe(`/workspace/${created.id}`);

    for (let i = ws().workspaces.length; i < MAX_WORKSPACES; i++) ws().createWorkspace(`w${i}`, 0, `/w${i}`);
    await connect("x");
    expect(screen.getByRole("alert").textContent).toBe("Workspace limit reached.");
  });

  it("the add menu's first item calls the new-workspace callback", async () => {
    const user = userEvent.setup();
    renderSidebar();
    await user.click(screen.getByRole("button", { name: "Add workspace or SSH connection" }));
    await user.click(screen.getByRole("menuitem", { name: "Add workspace" }));
    expect(callbacks.onNewWorkspace).toHaveBeenCalledOnce();
  });

  it("clicking another swarm session while a swarm runs shows the stop-first error and changes nothing", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 0, "/p/alpha");
    const current = { status: "running", name: "Live swarm" };
    removeSwarm = registerSwarmSource({ ...DEFAULT_SWARM_SOURCE, current: () => current });
    useProductSessionStore.setState({
      sessions: [
        { id: "a", workspaceId: id, product: "quorswarm", name: "First", snapshot: {} },
        { id: "b", workspaceId: id, product: "quorswarm", name: "Second", snapshot: {} },
      ],
      active: { quorswarm: "a" },
    });
    renderSidebar("/quorswarm");
    expect(screen.getByRole("button", { name: "Live swarm, QuorSwarm, running" }).getAttribute("aria-current")).toBe("true");
    await user.click(screen.getByRole("button", { name: "Second, QuorSwarm" }));
    expect(screen.getByRole("alert").textContent).toBe("Stop the current Swarm before switching to another Swarm session.");
    expect(useProductSessionStore.getState().active.quorswarm).toBe("a");
    expect(where.pathname).toBe("/quorswarm");

    act(() => {
      current.status = "stopped";
    });
    await user.click(screen.getByRole("button", { name: "Second, QuorSwarm" }));
    expect(useProductSessionStore.getState().active.quorswarm).toBe("b");
    expect(where.state).toEqual({ sessionId: "b", workingDirectory: "/p/alpha" });
  });

  it("deletes a canvas session after the confirmation and goes home when it was shown", async () => {
    const user = userEvent.setup();
    const id = ws().createWorkspace("alpha", 0, "/p/alpha");
    useProductSessionStore.setState({
      sessions: [{ id: "c", workspaceId: id, product: "didevidido", name: "Board", snapshot: {} }], active: { didevidido: "c" },
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    renderSidebar("/didevidido");
    await user.click(screen.getByRole("button", { name: "Delete DideVidido Board" }));
    expect(confirm).toHaveBeenLastCalledWith(
      'Delete session "Board"?\n\nIts terminals will close automatically. The working folder and its files will be kept.');
    expect(useProductSessionStore.getState().sessions).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Delete DideVidido Board" }));
    await waitFor(() => expect(useProductSessionStore.getState().sessions).toEqual([]));
    expect(where.pathname).toBe("/");
    confirm.mockRestore();
  });

  it("the footer: profile, light/dark switch, settings, and an update line without an update service", async () => {
    const user = userEvent.setup();
    shell.reject("update_check", "Command update_check not found");
    renderSidebar();
    await act(() => useUpdateStore.getState().check());
    const line = screen.getByRole("button", { name: "Updates are not configured in this build. Check again" });
    expect(line.textContent).toContain("Updates not configured");
    await user.click(screen.getByRole("button", { name: "Open profile" }));
    expect(callbacks.onProfile).toHaveBeenCalledOnce();
    await user.click(screen.getByRole("button", { name: "Open settings" }));
    expect(callbacks.onSettings).toHaveBeenCalledOnce();
    await user.click(screen.getByRole("button", { name: "Switch to light mode" }));
    expect(screen.getByRole("button", { name: "Switch to dark mode" })).toBeTruthy();
  });

  it("names the profile once for the local account, and shows the e-mail under a different name", () => {
    const rows: Array<[{ name?: string; email?: string } | null, string, string]> = [
      // The back end's local account: no e-mail, the name "Local account".
      [{ name: "Local account", email: "" }, "Local account", ""],
      [{ name: "Ada", email: "ada@example.org" }, "Ada", "ada@example.org"],
      [{ name: "Ada", email: "" }, "Ada", "Local account"],
      [{ name: " ", email: "ada@example.org" }, "ada@example.org", "Local account"],
      [null, "Profile", "Local account"],
    ];
    for (const [user, display, second] of rows) expect(profileLines(user), JSON.stringify(user)).toEqual({ display, second });

    act(() => useAuthStore.setState({ isAuthenticated: true, localAccount: true, user: { name: "Local account", email: "" } }));
    renderSidebar();
    const profile = screen.getByRole("button", { name: "Open profile" });
    expect(profile.textContent!.split("Local account").length - 1).toBe(1);
  });

  it("offers the restart only for a downloaded update, and restarting calls update_install", async () => {
    const user = userEvent.setup();
    shell.on("update_install", null);
    useUpdateStore.setState({ status: "downloaded", version: "1.7.1", availableVersion: "1.8.0" });
    renderSidebar();
    await user.click(screen.getByRole("button", { name: "Restart to update" }));
    expect(screen.getByRole("alert").textContent).toContain("Restart Quorvelle? Running terminal sessions will close.");
    await user.click(screen.getByRole("button", { name: "Restart now" }));
    expect(shell.callsOf("update_install")).toEqual([{}]);
  });
});
