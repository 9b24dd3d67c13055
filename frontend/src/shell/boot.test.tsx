import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { boot, LEGACY_AUTH_KEY } from "../boot";
import { useAgentSettingsStore } from "../stores/agentSettingsStore";
import { useAuthStore } from "../stores/authStore";
import { useUpdateStore } from "../stores/updateStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { themeById } from "../theme/themes";
import { THEME_STORAGE_KEY, useThemeSettingsStore } from "../theme/themeSettingsStore";
import { flushPromises, installFakeShell } from "../test/fakeShell";
import { localAccountShell, renderApp, renderSignedIn } from "../test/render";
import { BOOT_DELAY_MS } from "./App";

// The frame's routing is tested against a stand-in for the workspace page,
// which has its own suites.
vi.mock("../pages/QuorSpacePage", async () => {
  const { RoutePlaceholder } = await import("./RoutePlaceholder");
  return { default: () => <RoutePlaceholder title="Workspace" page="WorkspacePage" /> };
});

describe("boot", () => {
  it("shows the loading screen, then goes straight to the shell as the local account", async () => {
    const shell = localAccountShell();
    renderApp("/");
    expect(screen.getByRole("status", { name: "Loading application" }).textContent).toContain("Loading...");
    await screen.findByRole("button", { name: "Go to home screen" });
    expect(screen.queryByRole("status", { name: "Loading application" })).toBeNull();
    await waitFor(() => expect(screen.getByRole("button", { name: "Quorvelle home" }).textContent).toContain("v1.7.1"));
    await waitFor(() => expect(shell.callsOf("update_check")).toHaveLength(1));
    const order = shell.calls.map((c) => c.cmd);
    expect(order.indexOf("auth_get_status")).toBeLessThan(order.indexOf("auth_get_user"));
    expect(order).toEqual(expect.arrayContaining(["config_get_all", "agent_cli_status_all", "mcp_sync_agent_clis", "app_get_version"]));
    await waitFor(() => expect(shell.callsOf("agent_cli_latest_versions")).toHaveLength(1));
  });

  it("checks the status while the loading screen keeps its minimum time", async () => {
    let answer: (reply: unknown) => void = () => {};
    const shell = localAccountShell().on("auth_get_status", () => new Promise((resolve) => (answer = resolve)));
    const mounted = performance.now();
    renderApp("/");
    // Asked at mount, not when the minimum time has passed.
    expect(shell.callsOf("auth_get_status")).toHaveLength(1);
    answer({ success: true, authenticated: true });
    await flushPromises();
    expect(screen.getByRole("status", { name: "Loading application" })).toBeTruthy();
    await screen.findByRole("button", { name: "Go to home screen" });
    // Timers may fire up to a millisecond early against the performance clock.
    expect(performance.now() - mounted).toBeGreaterThanOrEqual(BOOT_DELAY_MS - 2);
  });

  it("signed out: a minimal title bar over the sign-in screen, and no start-up work", async () => {
    const shell = localAccountShell().on("auth_get_status", { success: true, authenticated: false });
    renderApp("/");
    await screen.findByRole("form", { name: "Sign in" });
    expect(screen.getByRole("group", { name: "Window controls" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Go to home screen" })).toBeNull();
    expect(screen.queryByRole("button", { name: "New workspace" })).toBeNull();
    await flushPromises();
    for (const cmd of ["agent_cli_status_all", "mcp_sync_agent_clis", "update_check"]) expect(shell.callsOf(cmd), cmd).toHaveLength(0);
  });

  it("ends the terminals the views of an earlier load of the page left before the shell shows", async () => {
    // A reload: the back end still runs the old page's slot and split-pane terminals, and one an
    // agent created through MCP, which no view shows and which keeps running.
    const shell = localAccountShell().on("terminal_list", ({ views }: Record<string, unknown>) =>
      views === true ? ["slot-1", "slot-1-s4f2a"] : ["slot-1", "mcp-term-1", "slot-1-s4f2a"]);
    renderApp("/");
    await screen.findByRole("button", { name: "Go to home screen" });
    expect(shell.callsOf("terminal_kill")).toEqual([{ id: "slot-1" }, { id: "slot-1-s4f2a" }]);
    // The shell reads the version in an effect, which may run after the shell first shows.
    await waitFor(() => expect(shell.callsOf("app_get_version")).toHaveLength(1));
    const order = shell.calls.map((c) => c.cmd);
    expect(order.lastIndexOf("terminal_kill")).toBeLessThan(order.indexOf("app_get_version"));
  });

  it("after a restart no slot of any workspace shows running unless its terminal is still live", async () => {
    const store = useWorkspaceStore.getState();
    const a = store.createWorkspace("alpha", 2, "/p/alpha");
    const b = store.createWorkspace("beta", 2, "/p/beta");
    const slotIds = (id: string) => useWorkspaceStore.getState().workspaces.find((w) => w.id === id)!.slots.map((s) => s.id);
    const [a1, a2] = slotIds(a);
    const [b1, b2] = slotIds(b);
    // As stored by the earlier run: the close only set the active workspace's slots idle.
    for (const [w, slot] of [[a, a1], [a, a2], [b, b1]]) store.updateSlot(w, slot, { status: "running" });
    store.updateSlot(b, b2, { status: "error" });
    // One terminal of the earlier run is still there and will not end.
    const shell = localAccountShell()
      .on("terminal_list", ({ views }: Record<string, unknown>) => (views === true ? [a2] : [a2, "mcp-term-1"]))
      .on("terminal_kill", ({ id }: Record<string, unknown>) =>
        id === a2 ? { success: false, error: "Operation not permitted" } : { success: true });
    renderApp("/");
    await screen.findByRole("button", { name: "Go to home screen" });
    expect(shell.callsOf("terminal_kill")).toEqual([{ id: a2 }]);
    const statuses = (id: string) => useWorkspaceStore.getState().workspaces.find((w) => w.id === id)!.slots.map((s) => s.status);
    expect(statuses(a)).toEqual(["idle", "running"]);
    expect(statuses(b)).toEqual(["idle", "error"]);
    await waitFor(() =>
      expect(document.querySelector('[data-card="space"] .qv-card__status')?.textContent).toBe("Running2 workspaces · 1 terminal running"));
  });

  it("a failing status check signs out without an error text", async () => {
    localAccountShell().reject("auth_get_status", "boom");
    renderApp("/");
    await screen.findByRole("form", { name: "Sign in" });
    expect(screen.getByRole("alert").textContent).toBe("");
  });

  it("skips the agent CLI check when the user turned it off", async () => {
    useAgentSettingsStore.getState().updateSettings({ checkCliUpdatesOnStartup: false });
    const { shell } = await renderSignedIn("/");
    await flushPromises();
    expect(shell.callsOf("agent_cli_status_all")).toHaveLength(0);
    expect(shell.callsOf("mcp_sync_agent_clis")).toHaveLength(1);
  });

  it("the update watcher applies the update events", async () => {
    const { shell } = await renderSignedIn("/");
    act(() => shell.emit("update:available", { version: "1.8.0" }));
    expect(useUpdateStore.getState()).toMatchObject({ status: "available", availableVersion: "1.8.0" });
    act(() => shell.emit("update:progress", { percent: 140, transferred: 1, total: 1 }));
    expect(useUpdateStore.getState()).toMatchObject({ status: "downloading", progress: 100 });
    act(() => shell.emit("update:error", { error: "signature mismatch" }));
    expect(useUpdateStore.getState()).toMatchObject({ status: "error", error: "Update failed. Please try again." });
  });

  it("sign-out discards the shell and its kept-alive pages", async () => {
    const { shell } = await renderSignedIn("/workspace");
    await screen.findByRole("region", { name: "Workspace" });
    shell.on("auth_logout", { success: true });
    await act(() => useAuthStore.getState().logout());
    await screen.findByRole("form", { name: "Sign in" });
    expect(screen.queryByRole("region", { name: "Workspace", hidden: true })).toBeNull();
  });
});

describe("main script evaluation", () => {
  it("removes the legacy auth key and installs the bridge", () => {
    window.__QUORVELLE_IPC__ = installFakeShell();
    delete window.desktopAPI;
    localStorage.setItem(LEGACY_AUTH_KEY, "{}");
    boot("");
    expect(localStorage.getItem(LEGACY_AUTH_KEY)).toBeNull();
    expect(window.desktopAPI).toBeDefined();
  });

  it("the widget window renders only the widget and follows theme changes of the main window", async () => {
    render(<>{boot("?quorvoice=widget")}</>);
    expect(screen.getByRole("main", { name: "QuorVoice dictation" })).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Sign in" })).toBeNull();
    expect(screen.queryByRole("status", { name: "Loading application" })).toBeNull();
    expect(document.documentElement.dataset.themeId).toBe("quorvelle-dark");

    // The main window writes its choice; this window hears it as a storage event.
    localStorage.setItem(THEME_STORAGE_KEY, JSON.stringify({
      state: { theme: themeById("github-light"), darkThemeId: "quorvelle-dark", lightThemeId: "github-light" }, version: 0,
    }));
    window.dispatchEvent(new StorageEvent("storage", { key: THEME_STORAGE_KEY }));
    await waitFor(() => expect(document.documentElement.dataset.themeId).toBe("github-light"));
    expect(useThemeSettingsStore.getState().theme.id).toBe("github-light");
  });
});

describe("sign-in screen", () => {
  const signedOut = async () => {
    const shell = localAccountShell().on("auth_get_status", { success: true, authenticated: false });
    renderApp("/");
    await screen.findByRole("form", { name: "Sign in" });
    return shell;
  };

  it("validates locally before calling the back end", async () => {
    const user = userEvent.setup();
    const shell = await signedOut();
    const email = screen.getByLabelText("Email");
    const password = screen.getByLabelText("Password");
    // The form shows at its commit; its focus comes with the effects after it.
    await waitFor(() => expect(document.activeElement).toBe(email));

    await user.type(email, "   ");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByRole("alert").textContent).toBe("Enter your email address");
    expect(email.getAttribute("aria-invalid")).toBe("true");
    expect(email.getAttribute("aria-describedby")).toBe(screen.getByRole("alert").id);
    expect(document.activeElement).toBe(email);

    await user.type(email, "me@example.com");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.getByRole("alert").textContent).toBe("Enter your password");
    expect(password.getAttribute("aria-invalid")).toBe("true");
    expect(email.getAttribute("aria-invalid")).toBeNull();
    expect(document.activeElement).toBe(password);
    expect(shell.callsOf("auth_login_with_password")).toHaveLength(0);
  });

  it("wrong credentials empty and focus the password and show the back end's text", async () => {
    const user = userEvent.setup();
    const shell = await signedOut();
    shell.on("auth_login_with_password", { success: false, error: "Wrong email or password.", code: "invalid_credentials" });
    await user.type(screen.getByLabelText("Email"), "  me@example.com ");
    await user.type(screen.getByLabelText("Password"), "nope");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Wrong email or password."));
    const password = screen.getByLabelText("Password") as HTMLInputElement;
    expect(password.value).toBe("");
    expect(password.getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(password);
    expect(shell.callsOf("auth_login_with_password")).toEqual([{ email: "me@example.com", password: "nope" }]);
  });

  it("a successful sign-in replaces the screen with the shell", async () => {
    const user = userEvent.setup();
    const shell = await signedOut();
    shell.on("auth_login_with_password", { success: true, authenticated: true, user: { email: "me@example.com", name: "" } });
    await user.type(screen.getByLabelText("Email"), "me@example.com");
    await user.type(screen.getByLabelText("Password"), "secret");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByRole("button", { name: "Go to home screen" });
    await waitFor(() => expect(shell.callsOf("mcp_sync_agent_clis")).toHaveLength(1));
  });
});
