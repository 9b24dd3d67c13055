// Each page module is fetched when its route first shows, not before: the
// factories below run only when the application imports that module.
import { act, render, screen } from "@testing-library/react";
import { MemoryRouter, useNavigate } from "react-router";
import { describe, expect, it, vi } from "vitest";

const imported = vi.hoisted(() => [] as string[]);
vi.mock("../pages/SettingsPage", () => {
  imported.push("SettingsPage");
  return { default: () => <p>settings page</p> };
});
vi.mock("../pages/QuorSpacePage", () => {
  imported.push("WorkspacePage");
  return { default: () => <p>workspace page</p> };
});
vi.mock("../pages/TasksPage", () => {
  imported.push("TasksPage");
  return { default: () => <p>board page</p> };
});

import { AppRoutes } from "./AppRoutes";

let go: (to: string) => void = () => {};
function Nav() {
  const navigate = useNavigate();
  go = (to) => navigate(to);
  return null;
}

describe("page modules", () => {
  it("load on first visit of their route and show the loading status meanwhile", async () => {
    render(<MemoryRouter initialEntries={["/"]} useTransitions={false}><AppRoutes /><Nav /></MemoryRouter>);
    expect(imported).toEqual([]);
    act(() => go("/settings"));
    expect(screen.getByRole("status", { name: "Loading page" }).textContent).toBe("Loading...");
    await screen.findByText("settings page");
    expect(imported).toEqual(["SettingsPage"]);
    act(() => go("/workspace"));
    await screen.findByText("workspace page");
    expect(imported).toEqual(["SettingsPage", "WorkspacePage"]);
  });
});

describe("page table", () => {
  it("has unique keys and paths, redirects that land on a route, and one page per shortcut", async () => {
    const { matchPath } = await import("react-router");
    const { PAGE_ENTRIES, routePatterns } = await import("./pageTable");
    const patterns = PAGE_ENTRIES.flatMap(routePatterns);
    expect(new Set(PAGE_ENTRIES.map((e) => e.key)).size).toBe(PAGE_ENTRIES.length);
    expect(new Set(patterns).size).toBe(patterns.length);
    for (const e of PAGE_ENTRIES) {
      if (!e.redirect) continue;
      const target = e.redirect.to;
      expect(PAGE_ENTRIES.some((t) => !t.redirect && routePatterns(t).some((p) => matchPath(p, target))), target).toBe(true);
    }
    const shortcuts = PAGE_ENTRIES.flatMap((e) => (e.shortcut ? [e.shortcut] : []));
    expect(new Set(shortcuts).size).toBe(shortcuts.length);
  });
});
