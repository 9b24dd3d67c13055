import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { describe, expect, it } from "vitest";
import RoutedSettingsPage from "../pages/SettingsPage";
import { installFakeShell } from "../test/fakeShell";
import { filterTabs, navLabel, resolveTab } from "./registry";
import { SettingsOverlay, SettingsPage } from "./SettingsPage";
import { LOCAL_ACCOUNT_TEXT } from "./tabs/AccountTab";

const SIGNED_IN = {
  status: { success: true, authenticated: true },
  user: { success: true, user: { email: "ann@example.com", name: "Ann" } },
};

function renderAt(path: string, auth: { status: unknown; user: unknown } = SIGNED_IN) {
  const shell = installFakeShell()
    .on("app_get_version", "2.4.0")
    .on("system_get_info", { platform: "linux", arch: "x64", version: "6.1" })
    .on("auth_get_status", auth.status)
    .on("auth_get_user", auth.user)
    .on("account_load", { success: false, account: null })
    .on("secrets_list", []);
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/settings" element={<RoutedSettingsPage />} />
        <Route path="/settings/:tab" element={<RoutedSettingsPage />} />
      </Routes>
    </MemoryRouter>,
  );
  return shell;
}

const tabNames = () => screen.getAllByRole("tab").map((t) => t.textContent);
const selectedTab = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true");

describe("which tab opens", () => {
  it.each([
    ["aiAccounts", "agents"],
    ["workspaceAssistant", "mcpServers"],
    ["terminal", "terminal"],
    ["changelog", "changelog"],
    ["nonsense", "account"],
    ["constructor", "account"],
    ["toString", "account"],
    ["", "account"],
    [undefined, "account"],
  ])("%s opens %s", (requested, expected) => {
    expect(resolveTab(requested)).toBe(expected);
  });

  it.each([
    ["/settings", "Account", "Account"],
    ["/settings/aiAccounts", "Agents", "Agents"],
    ["/settings/shortcuts", "Shortcuts", "Keyboard shortcuts"],
    ["/settings/bogus", "Account", "Account"],
  ])("the route %s selects %s", async (path, entry, heading) => {
    renderAt(path);
    expect(selectedTab()?.textContent).toContain(entry);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toContain(heading);
    await screen.findByText("v2.4.0");
  });

  it("an overlay opens on its initial tab and its Back closes it; a new initial tab applies the rule again", () => {
    installFakeShell();
    let closed = 0;
    const { rerender } = render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" onClose={() => closed++} />
      </MemoryRouter>,
    );
    expect(selectedTab()?.textContent).toContain("API Keys");
    fireEvent.click(screen.getByRole("button", { name: "Back from settings" }));
    expect(closed).toBe(1);
    rerender(
      <MemoryRouter>
        <SettingsPage initialTab="workspaceAssistant" onClose={() => closed++} />
      </MemoryRouter>,
    );
    expect(selectedTab()?.textContent).toContain("MCP Servers");
  });

  it("the overlay covers the window as a dialog on its tab and scrolls each new tab to the top", () => {
    installFakeShell();
    let closed = 0;
    render(
      <MemoryRouter>
        <SettingsOverlay initialTab="aiAccounts" onClose={() => closed++} />
      </MemoryRouter>,
    );
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(within(dialog).getByRole("heading", { level: 2 }).textContent).toContain("Agents");
    const panel = within(dialog).getByRole("tabpanel");
    panel.scrollTop = 300;
    fireEvent.click(within(dialog).getByRole("tab", { name: /General/ }));
    expect(panel.scrollTop).toBe(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "Back from settings" }));
    expect(closed).toBe(1);
  });

  it("every tab has its own body: none is listed as coming later", async () => {
    renderAt("/settings/remote");
    await screen.findByText("v2.4.0");
    for (const tab of screen.getAllByRole("tab")) expect(tab.textContent).not.toContain("Soon");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toContain("Remote");
    expect(within(screen.getByRole("tabpanel")).queryByTitle("Saved, but not active yet")).toBeNull();
  });
});

describe("a build without an account service", () => {
  it("the Account tab says sign-in is not available and the program runs as a local account, with no sign-in form", async () => {
    // The replies of the real back end when it has no account service.
    renderAt("/settings/account", {
      status: { success: true, authenticated: true, localAccount: true },
      user: { success: true, user: { email: "", name: "Local account" } },
    });
    await waitFor(() => expect(screen.getByText(LOCAL_ACCOUNT_TEXT)).toBeTruthy());
    expect(screen.queryByRole("form", { name: "Sign in" })).toBeNull();
    expect(screen.queryByLabelText("Password")).toBeNull();
  });
});

describe("search", () => {
  it.each([
    ["key", ["Shortcuts", "API Keys"]],
    ["KEY", ["Shortcuts", "API Keys"]],
    ["mcp", ["MCP Servers"]],
    ["zzz", []],
  ])("%s leaves %j", (q, names) => {
    expect(filterTabs(q).map(navLabel)).toEqual(names);
  });

  it("filters the list, hides emptied groups, keeps the selection, and says when nothing matches", async () => {
    renderAt("/settings/terminal");
    await screen.findByText("v2.4.0");
    const search = screen.getByRole("searchbox", { name: "Search settings" });
    fireEvent.change(search, { target: { value: "key" } });
    expect(tabNames()).toEqual(["Shortcuts", "API Keys"]);
    expect(screen.queryByRole("group", { name: "You" })).toBeNull();
    expect(screen.getByRole("heading", { level: 2 }).textContent).toContain("Terminal");
    // The selected tab is filtered out: the first visible one takes the tab stop.
    expect(screen.getAllByRole("tab").map((t) => t.tabIndex)).toEqual([0, -1]);
    fireEvent.change(search, { target: { value: "nothing like it" } });
    expect(screen.getByText("No matching settings.")).toBeTruthy();
    expect(screen.queryAllByRole("tab")).toEqual([]);
  });
});

describe("tab list keyboard", () => {
  it("has one tab stop and moves with the arrows, Home and End, wrapping over the visible tabs", async () => {
    renderAt("/settings");
    await screen.findByText("v2.4.0");
    await screen.findByText("ann@example.com");
    const tabs = screen.getAllByRole("tab");
    expect(tabs.filter((t) => t.tabIndex === 0)).toEqual([tabs[0]]);
    const list = screen.getByRole("tablist");
    const press = (key: string) => act(() => void fireEvent.keyDown(document.activeElement ?? list, { key }));
    tabs[0].focus();
    const steps: Array<[string, string]> = [
      ["ArrowUp", "System"],
      ["ArrowDown", "Account"],
      ["ArrowDown", "Appearance"],
      ["End", "System"],
      ["Home", "Account"],
      ["a", "Account"],
    ];
    for (const [key, expected] of steps) {
      press(key);
      expect(selectedTab()?.textContent, key).toContain(expected);
      expect(document.activeElement).toBe(selectedTab());
      expect(screen.getAllByRole("tab").filter((t) => t.tabIndex === 0)).toEqual([selectedTab()]);
    }
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "key" } });
    screen.getAllByRole("tab")[0].focus();
    press("ArrowDown");
    expect(selectedTab()?.textContent).toContain("API Keys");
    press("ArrowDown");
    expect(selectedTab()?.textContent).toContain("Shortcuts");
  });
});
