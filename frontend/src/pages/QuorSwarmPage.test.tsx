// The QuorSwarm page's frame: the workspace sidebar beside the wizard and
// beside the run view, hidden and shown by the button that says so, with its
// rows, settings and profile leading where they lead from every page.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { relabel, SKILLS } from "../swarm/swarmModel";
import { useSwarmStore } from "../swarm/swarmStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import QuorSwarmPage from "./QuorSwarmPage";

vi.mock("../terminal/emulator", async () => (await import("../test/fakeEmulator")).fakeEmulatorModule);

function Where() {
  const { pathname } = useLocation();
  return <output data-testid="path">{pathname}</output>;
}

const show = () =>
  render(
    <MemoryRouter initialEntries={["/quorswarm"]} useTransitions={false}>
      <QuorSwarmPage />
      <Where />
    </MemoryRouter>,
  );

const sidebar = () => screen.queryByRole("complementary", { name: "Workspace sidebar" });
const path = () => screen.getByTestId("path").textContent;

/** A swarm past its launch, running in the back end. */
function running() {
  const store = useSwarmStore.getState();
  const agents = relabel([{ id: "c0", role: "builder", label: "", cliType: "claude", status: "idle" }]);
  store.createSwarm("Rocket", { name: "Rocket", directory: "/w/app", mission: "m", agents, skills: SKILLS.map((s) => ({ ...s })), contextFiles: [] });
  store.launchSwarm();
  store.bindSession("swarm-1", "/w/app/.quorvelle/swarms/swarm-1");
  store.updateSwarmStatus("running");
}

/** Shows the page (made ready by `prepare`) with one workspace, over a shell whose swarm runs. */
function showWithWorkspace(prepare: () => void) {
  installFakeShell()
    .on("swarm_status", { success: true, status: { id: "swarm-1", state: "running" } })
    .on("swarm_agent_output", { success: false, error: "Agent not found" })
    .on("file_list", { success: false, error: "ENOENT" })
    .on("file_exists", { success: true, exists: true });
  useWorkspaceStore.getState().createWorkspace("app", 0, "/w/app");
  prepare();
  show();
}

describe("QuorSwarm page frame", () => {
  it.each([
    ["the wizard", () => {}],
    ["the run view", running],
  ])("shows the workspace sidebar beside %s, and its button hides and shows it", async (_face, prepare) => {
    showWithWorkspace(prepare);
    expect(sidebar()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Hide workspace sidebar" }));
    expect(sidebar()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show workspace sidebar" }));
    expect(sidebar()).not.toBeNull();
    expect(screen.getByRole("button", { name: "Hide workspace sidebar" })).toBeTruthy();
    // From the sidebar: the workspace list, settings and the profile.
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    expect(path()).toBe("/settings");
  });

  it.each([
    ["the wizard", () => {}],
    ["the run view", running],
  ])("the sidebar shortcut hides and shows the workspace sidebar beside %s", async (_face, prepare) => {
    showWithWorkspace(prepare);
    expect(sidebar()).not.toBeNull();
    act(() => window.dispatchEvent(new Event("shortcut:sidebar")));
    expect(sidebar()).toBeNull();
    expect(screen.getByRole("button", { name: "Show workspace sidebar" })).toBeTruthy();
    act(() => window.dispatchEvent(new Event("shortcut:sidebar")));
    expect(sidebar()).not.toBeNull();
  });

  it("leads from the sidebar's profile button and workspace rows to their pages", async () => {
    installFakeShell().on("file_exists", { success: true, exists: true });
    const id = useWorkspaceStore.getState().createWorkspace("app", 0, "/w/app");
    show();
    fireEvent.click(screen.getByRole("button", { name: "Open profile" }));
    expect(path()).toBe("/settings/account");
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: /^app/ }));
    await waitFor(() => expect(path()).toBe(`/workspace/${id}`));
  });
});
