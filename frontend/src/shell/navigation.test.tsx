import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation, useNavigate } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { AppRoutes } from "./AppRoutes";
import { hostForPath, modeForPath, titleBarShowsSettings } from "./routing";
import { codeTarget } from "./ModeSwitch";
import { useProductSessionStore } from "../stores/productSessionStore";
import { useSwarmStore } from "../swarm/swarmStore";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceModeStore } from "../stores/workspaceModeStore";
import { useWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { currentPath, renderSignedIn } from "../test/render";

// The frame's routing is tested against a stand-in for the workspace page,
// which has its own suites.
vi.mock("../pages/QuorSpacePage", async () => {
  const { RoutePlaceholder } = await import("./RoutePlaceholder");
  return { default: () => <RoutePlaceholder title="Workspace" page="WorkspacePage" /> };
});

let probe: { path: string; search: string; state: unknown } = { path: "", search: "", state: null };
let go: (to: string, state?: unknown) => void = () => {};
function LocationProbe() {
  const l = useLocation();
  const navigate = useNavigate();
  probe = { path: l.pathname, search: l.search, state: l.state };
  go = (to, state) => navigate(to, { state });
  return null;
}

function renderRoutes(entry: string | { pathname: string; state?: unknown }) {
  return render(
    <MemoryRouter initialEntries={[entry]} useTransitions={false}>
      <AppRoutes />
      <LocationProbe />
    </MemoryRouter>,
  );
}

/** The marker of what the body shows: a page, a session setup, or nothing. */
const shown = () => {
  const visible = Array.from(document.querySelectorAll<HTMLElement>("[data-page]")).filter((el) => !el.closest("[hidden]"));
  return visible.map((el) => (el.dataset.product ? `${el.dataset.page}:${el.dataset.product}` : el.dataset.page)).join(",");
};

describe("route table", () => {
  it("shows each path's page, redirects with replace, and nothing for unknown paths", async () => {
    const rows: Array<[string, string, string]> = [
      // path, final path + query, what the body shows
      ["/", "/", "HomePage"],
      ["/settings", "/settings", "SettingsPage"],
      ["/settings/agents", "/settings/agents", "SettingsPage"],
      ["/agents", "/settings/agents", "SettingsPage"],
      ["/quormemory", "/quormemory", "QuorMemoryPage"],
      ["/memory", "/quormemory", "QuorMemoryPage"],
      ["/quorvoice", "/quorvoice", "QuorVoicePage"],
      ["/quorboard", "/quorboard", "TasksPage"],
      ["/quorspace", "/quorspace/new", "SessionSetup:quorspace"],
      ["/sessions/new?product=didevidido", "/sessions/new?product=didevidido", "SessionSetup:didevidido"],
      ["/sessions/new?product=other", "/sessions/new?product=other", "SessionSetup:quorspace"],
      ["/workspaces/new", "/workspaces/new", "SessionSetup:quorspace"],
      ["/workspace", "/workspace", "WorkspacePage"],
      ["/workspace/w-1", "/workspace/w-1", "WorkspacePage"],
      ["/chat", "/chat", "ChatPage"],
      ["/agent", "/agent", "ChatPage"],
      // The product guard: no live session shows the setup on the same path.
      ["/swarm", "/quorswarm", "SessionSetup:quorswarm"],
      ["/canvas", "/didevidido", "SessionSetup:didevidido"],
      ["/nowhere", "/nowhere", ""],
      ["/settings/a/b", "/settings/a/b", ""],
    ];
    for (const [path, final, page] of rows) {
      const view = renderRoutes(path);
      await waitFor(() => expect(shown(), path).toBe(page));
      expect(probe.path + probe.search, path).toBe(final);
      view.unmount();
    }
  });

  it("/tasks carries the navigation state to /quorboard", async () => {
    renderRoutes({ pathname: "/tasks", state: { taskId: "t-7" } });
    await waitFor(() => expect(probe.path).toBe("/quorboard"));
    expect(probe.state).toEqual({ taskId: "t-7" });
  });

  it("the product guard shows the page once the product has a live session in an existing workspace", async () => {
    const wsId = useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    useProductSessionStore.setState({
      sessions: [{ id: "s1", workspaceId: wsId, product: "quorswarm", name: "S", snapshot: {} }],
      active: { quorswarm: "s1" },
    });
    renderRoutes("/quorswarm");
    await waitFor(() => expect(shown()).toBe("QuorSwarmPage"));
    // The page opens its draft in an effect, which a slow run may not have reached yet: a draft opened after
    // the session ended would be taken back into a new session by recovery, as a left-behind swarm is.
    await waitFor(() => expect(useSwarmStore.getState().swarm).not.toBeNull());
    // Ending the session the way the sidebar does also discards the live swarm;
    // a live swarm left behind would be taken back into a session by recovery.
    await act(() => useProductSessionStore.getState().removeSession("s1"));
    await waitFor(() => expect(shown()).toBe("SessionSetup:quorswarm"));
    expect(useProductSessionStore.getState().sessions).toEqual([]);
  });

  it("kept-alive pages stay mounted while hidden and come back with their DOM and location", async () => {
    renderRoutes("/workspace/w-1");
    const page = await screen.findByRole("region", { name: "Workspace" });
    act(() => go("/settings"));
    await waitFor(() => expect(shown()).toBe("SettingsPage"));
    const host = document.querySelector<HTMLElement>('[data-host="space"]')!;
    expect(host.hidden).toBe(true);
    expect(host.getAttribute("aria-hidden")).toBe("true");
    expect(host.contains(page)).toBe(true);
    // The hidden page still renders its own last location, not the current one.
    expect(within(host).getByText("/workspace/w-1")).toBeTruthy();

    act(() => go("/chat"));
    await screen.findByRole("region", { name: "Chat" });
    act(() => go("/workspace/w-1"));
    await waitFor(() => expect(host.hidden).toBe(false));
    expect(screen.getByRole("region", { name: "Workspace" })).toBe(page);
    expect(document.querySelector<HTMLElement>('[data-host="chat"]')!.hidden).toBe(true);
  });
});

describe("path rules", () => {
  it("maps paths to hosts and modes", () => {
    const rows: Array<[string, string | undefined, string | undefined]> = [
      ["/workspace", "space", "code"], ["/workspace/x", "space", "code"], ["/workspace/x/y", undefined, "code"],
      ["/quorswarm", "swarm", undefined], ["/didevidido", "canvas", undefined], ["/chat", "chat", "thread"],
      ["/agent", "agent", "agent"], ["/sessions/new", undefined, "code"], ["/workspaces/new", undefined, "code"],
      ["/quorspace/new", undefined, "code"], ["/settings", undefined, undefined], ["/", undefined, undefined],
    ];
    for (const [path, host, mode] of rows) {
      expect(hostForPath(path), path).toBe(host);
      expect(modeForPath(path), path).toBe(mode);
    }
  });

  it("shows the title bar's settings button except where a sidebar footer has one", () => {
    const rows: Array<[string, boolean, boolean]> = [
      ["/", true, false], ["/", false, true], ["/settings", true, true], ["/quormemory", true, true],
      ["/chat", true, true], ["/workspace/x", false, false], ["/workspaces/new", true, false],
      ["/quorswarm", true, false], ["/didevidido", true, false], ["/quorboard", true, false],
      ["/quorvoice", true, false], ["/quorspace/new", true, false], ["/sessions/new", true, false],
    ];
    for (const [path, sidebar, shows] of rows) expect(titleBarShowsSettings(path, sidebar), `${path} ${sidebar}`).toBe(shows);
  });

  it("Code mode returns to a usable remembered workspace, else the active one", () => {
    const ws = (id: string, slots: number, isArchived = false): Workspace => ({
      id, name: id, workingDirectory: "", createdAt: 0, lastUsed: 0, isArchived,
      slots: Array.from({ length: slots }, (_, i) => ({ id: `${id}-${i}`, title: "", status: "idle" as const, workingDirectory: "", command: "", isPinned: false })),
    });
    const list = [ws("a", 1), ws("b", 0), ws("c", 2, true), ws("d", 1)];
    expect(codeTarget(list, "a", "d")).toBe("a");
    expect(codeTarget(list, "b", "d")).toBe("d");
    expect(codeTarget(list, "c", "b")).toBeUndefined();
    expect(codeTarget(list, null, null)).toBeUndefined();
  });
});

describe("title bar", () => {
  it("the mode switch stores the path's mode and navigates", async () => {
    const user = userEvent.setup();
    await renderSignedIn("/chat");
    const modes = screen.getByRole("radiogroup", { name: "Workspace mode" });
    expect(within(modes).getByRole("radio", { name: "Thread" }).getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(useWorkspaceModeStore.getState().lastMode).toBe("thread"));

    await user.click(within(modes).getByRole("radio", { name: "Code" }));
    await waitFor(() => expect(currentPath()).toBe("/sessions/new?product=quorspace"));

    await user.click(within(modes).getByRole("radio", { name: "Agent" }));
    await waitFor(() => expect(currentPath()).toBe("/agent"));
    await user.click(screen.getByRole("button", { name: "Go to home screen" }));
    await waitFor(() => expect(currentPath()).toBe("/"));
    expect(useWorkspaceModeStore.getState().lastMode).toBe("agent");
  });

  it("shows the mode switch only on pages that have a mode", async () => {
    await renderSignedIn("/");
    const rows: Array<[string, string | null]> = [
      ["/", null],
      ["/settings", null],
      ["/quorboard", null],
      ["/quormemory", null],
      ["/quorvoice", null],
      ["/chat", "Thread"],
      ["/agent", "Agent"],
      ["/quorspace/new", "Code"],
      ["/settings/account", null],
    ];
    for (const [path, checked] of rows) {
      act(() => {
        window.location.hash = path;
      });
      await waitFor(() => expect(currentPath()).toBe(path));
      if (checked === null) {
        await waitFor(() => expect(screen.queryByRole("radiogroup", { name: "Workspace mode" }), path).toBeNull());
      } else {
        const modes = await screen.findByRole("radiogroup", { name: "Workspace mode" });
        expect(within(modes).getByRole("radio", { checked: true }).textContent, path).toBe(checked);
      }
    }
  });

  it("creates a shell workspace from the shell menu", async () => {
    const user = userEvent.setup();
    await renderSignedIn("/");
    await user.click(screen.getByRole("button", { name: "Shell type options" }));
    const menu = screen.getByRole("menu", { name: "Shell type options" });
    expect(within(menu).getAllByRole("menuitem").map((i) => i.getAttribute("aria-label"))).toEqual([
      "Create workspace with Login shell", "Create workspace with Bash", "Create workspace with Zsh",
      "Create workspace with Fish", "Create workspace with SSH Connection",
    ]);
    expect(document.activeElement).toBe(within(menu).getAllByRole("menuitem")[0]);
    await user.click(within(menu).getByRole("menuitem", { name: "Create workspace with Bash" }));
    await waitFor(() => expect(currentPath()).toBe("/workspace"));
    const [ws] = useWorkspaceStore.getState().workspaces;
    expect(ws.name).toBe("Bash 1");
    expect(ws.slots).toHaveLength(1);
    expect(ws.slots[0]).toMatchObject({ command: "bash", workingDirectory: "" });
  });

  it("marks the shells the machine lacks in the shell menu, and they cannot be chosen", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    shell.on("terminal_shells", [
      { command: "bash", installed: true }, { command: "zsh", installed: false }, { command: "fish", installed: false },
    ]);
    await user.click(screen.getByRole("button", { name: "Shell type options" }));
    const menu = screen.getByRole("menu", { name: "Shell type options" });
    const item = (name: string) => within(menu).getByRole("menuitem", { name: `Create workspace with ${name}` });
    await waitFor(() => expect(item("Zsh").getAttribute("aria-disabled")).toBe("true"));
    expect(shell.callsOf("terminal_shells")).toHaveLength(1);
    const marked = (name: string) => [item(name).getAttribute("aria-disabled") === "true", item(name).textContent];
    expect(["Login shell", "Bash", "Zsh", "Fish", "SSH Connection"].map(marked)).toEqual([
      [false, "Login shellLogin"], [false, "BashBash"], [true, "ZshNot installed"], [true, "FishNot installed"],
      [false, "SSH ConnectionSSH"],
    ]);
    expect(within(menu).getByText("Shells marked Not installed were not found on this computer.")).toBeTruthy();
    await user.click(item("Zsh"));
    expect(useWorkspaceStore.getState().workspaces).toEqual([]);
    expect(currentPath()).toBe("/");
    await user.click(item("Bash"));
    await waitFor(() => expect(currentPath()).toBe("/workspace"));
    expect(useWorkspaceStore.getState().workspaces.map((w) => w.name)).toEqual(["Bash 1"]);
  });

  it("connects over SSH with one quoted command line", async () => {
    const user = userEvent.setup();
    await renderSignedIn("/");
    useWorkspaceStore.getState().createWorkspace("first", 0);
    await user.click(screen.getByRole("button", { name: "Shell type options" }));
    await user.click(screen.getByRole("menuitem", { name: "Create workspace with SSH Connection" }));
    const dialog = screen.getByRole("dialog", { name: "SSH Connection" });
    const connect = within(dialog).getByRole("button", { name: "Connect" }) as HTMLButtonElement;
    expect(document.activeElement).toBe(within(dialog).getByLabelText("Host"));

    await user.type(within(dialog).getByLabelText("Host"), "-oProxyCommand=touch");
    expect(connect.disabled).toBe(true);
    await user.clear(within(dialog).getByLabelText("Host"));
    await user.type(within(dialog).getByLabelText("Host"), "build.example.com");
    await user.clear(within(dialog).getByLabelText("Port"));
    await user.type(within(dialog).getByLabelText("Port"), "2a2b2");
    expect((within(dialog).getByLabelText("Port") as HTMLInputElement).value).toBe("222");
    await user.type(within(dialog).getByLabelText("Username"), "dev");
    await user.type(within(dialog).getByLabelText("Post-connect command (optional)"), "tmux attach -t 'main'");
    await user.click(connect);

    await waitFor(() => expect(currentPath()).toBe("/workspace"));
    const ws = useWorkspaceStore.getState().workspaces[1];
    expect(ws.name).toBe("SSH 2");
    expect(ws.slots[0].command).toBe(`ssh -p 222 -t -- dev@build.example.com 'tmux attach -t '\\''main'\\'''`);
  });

  it("the New menu lists the products and navigates; menus close when the path changes", async () => {
    const user = userEvent.setup();
    await renderSignedIn("/");
    const newButton = screen.getByRole("button", { name: "New workspace" });
    newButton.focus();
    await user.keyboard("{ArrowDown}");
    const menu = screen.getByRole("menu", { name: "New workspace product type" });
    const items = within(menu).getAllByRole("menuitem");
    expect(items.map((i) => i.getAttribute("aria-label"))).toEqual([
      "New QuorSpace workspace", "New QuorSwarm workspace", "New DideVidido workspace", "New QuorBoard workspace", "New QuorMemory workspace",
    ]);
    await user.keyboard("{ArrowUp}");
    expect(document.activeElement).toBe(items[4]);
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(document.activeElement).toBe(items[1]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(newButton);

    await user.click(newButton);
    await user.click(screen.getByRole("menuitem", { name: "New QuorSwarm workspace" }));
    await waitFor(() => expect(currentPath()).toBe("/sessions/new?product=quorswarm"));

    await user.click(screen.getByRole("button", { name: "New workspace" }));
    expect(screen.getByRole("menu")).toBeTruthy();
    act(() => {
      window.location.hash = "/settings";
    });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
  });

  it("the sidebar toggle shows on the home page and flips the home sidebar", async () => {
    const user = userEvent.setup();
    await renderSignedIn("/");
    const titleBar = () => within(document.querySelector<HTMLElement>(".qv-titlebar")!);
    // The home sidebar's footer has the settings button; the title bar leaves it out meanwhile.
    expect(titleBar().queryByRole("button", { name: "Open settings" })).toBeNull();
    expect(await screen.findByRole("complementary", { name: "Workspace sidebar" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Collapse sidebar" }));
    expect(useUiStore.getState().landingSidebarVisible).toBe(false);
    expect(screen.getByRole("button", { name: "Expand sidebar" })).toBeTruthy();
    expect(titleBar().getByRole("button", { name: "Open settings" })).toBeTruthy();
    expect(screen.queryByRole("complementary", { name: "Workspace sidebar" })).toBeNull();
  });

  it("caption buttons call the window commands; presses on empty space drag the window", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/settings");
    await user.click(screen.getByRole("button", { name: "Minimize window" }));
    await user.click(screen.getByRole("button", { name: "Maximize window" }));
    const bar = document.querySelector<HTMLElement>(".qv-titlebar")!;
    await user.pointer({ keys: "[MouseLeft]", target: bar });
    // (The page's report of unsaved edits at load is no caption call.)
    const caption = (c: string) => (c.startsWith("window_") && c !== "window_set_unsaved_edits") || c.startsWith("plugin:");
    expect(shell.calls.map((c) => c.cmd).filter(caption)).toEqual([
      "window_minimize", "window_maximize", "plugin:window|start_dragging",
    ]);
  });
});
