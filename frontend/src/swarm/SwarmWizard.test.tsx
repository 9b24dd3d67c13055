import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { describe, expect, it } from "vitest";
import QuorSwarmPage from "../pages/QuorSwarmPage";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { installFakeShell } from "../test/fakeShell";
import { ATTACH_TEXTS, FOLDER_HINT, FOLDER_TEXTS, formatSize } from "./SwarmWizard";
import { useSwarmStore } from "./swarmStore";

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

function renderPage() {
  const shell = installFakeShell();
  // As the back end answers: "/w/app" is granted, "/w/other" exists outside the grants.
  shell.on("file_exists", ({ filePath }: Record<string, unknown>) =>
    filePath === "/w/other" ? { success: true, exists: false, grantable: true } : { success: true, exists: filePath === "/w/app" });
  const wsId = useWorkspaceStore.getState().createWorkspace("app", 0, "/w/app")!;
  useWorkspaceStore.getState().switchWorkspace(wsId);
  render(
    <MemoryRouter initialEntries={["/quorswarm"]} useTransitions={false}>
      <Where />
      <Routes>
        <Route path="/quorswarm" element={<QuorSwarmPage />} />
        <Route path="*" element={null} />
      </Routes>
    </MemoryRouter>,
  );
  return shell;
}

const next = () => screen.getByRole("button", { name: "Next" }) as HTMLButtonElement;
const file = (name: string, size: number, type = "text/plain") => {
  const f = new File(["x"], name, { type });
  Object.defineProperty(f, "size", { value: size });
  return f;
};

describe("swarm wizard", () => {
  it("starts a draft named after the workspace in its folder; Next waits for folder and mission; the hint follows the field", async () => {
    renderPage();
    await screen.findByText("Define the");
    const rec = useSwarmStore.getState().swarm!;
    expect([rec.config.name, rec.config.directory, rec.wizardStep]).toEqual(["app", "/w/app", "mission"]);
    expect(await screen.findByText("Directory exists")).toBeTruthy();
    expect(next().disabled).toBe(true);
    const folder = screen.getByPlaceholderText("Path of the project folder");
    fireEvent.change(folder, { target: { value: "" } });
    expect(screen.getByText(FOLDER_HINT)).toBeTruthy();
    fireEvent.change(folder, { target: { value: "/w/elsewhere" } });
    expect(await screen.findByText("Directory not found")).toBeTruthy();
    // A folder that exists but is not granted yet is not called missing.
    fireEvent.change(folder, { target: { value: "/w/other" } });
    expect(await screen.findByText(FOLDER_TEXTS.grantable)).toBeTruthy();
    expect(screen.queryByText("Directory not found")).toBeNull();
    fireEvent.change(screen.getByPlaceholderText(/What should this swarm accomplish/), { target: { value: "  ship  " } });
    expect(next().disabled).toBe(false);
    expect(screen.getByText("Step 1 of 3 · app")).toBeTruthy();
    await userEvent.click(next());
    expect(screen.getByText("Build your")).toBeTruthy();
  });

  it("Browse for directory takes the folder the chooser picked; a cancelled choice changes nothing", async () => {
    const shell = renderPage();
    const replies = [{ canceled: false, filePaths: ["/w/picked"] }, { canceled: true, filePaths: [] }];
    shell.on("dialog_open_directory", () => replies.shift());
    await screen.findByText("Define the");
    const folder = document.querySelector<HTMLInputElement>(".qv-swarm-row input")!;
    await userEvent.click(screen.getByRole("button", { name: "Browse for directory" }));
    await waitFor(() => expect(folder.value).toBe("/w/picked"));
    expect(useSwarmStore.getState().swarm!.config.directory).toBe("/w/picked");
    await userEvent.click(screen.getByRole("button", { name: "Browse for directory" }));
    await waitFor(() => expect(shell.callsOf("dialog_open_directory")).toHaveLength(2));
    expect(folder.value).toBe("/w/picked");
  });

  it("attachments: same file once, over 512 KB refused, 1 MB in total; the last refusal of a batch shows", async () => {
    renderPage();
    const input = (await screen.findByTestId("swarm-attach-input")) as HTMLInputElement;
    const drop = (files: File[]) => act(async () => {
      fireEvent.change(input, { target: { files } });
      await new Promise((r) => setTimeout(r, 50));
    });
    await drop([file("a.md", 400_000, "text/markdown"), file("a.md", 400_000, "text/markdown")]);
    await waitFor(() => expect(useSwarmStore.getState().swarm!.config.contextFiles).toHaveLength(1));
    await drop([file("a.md", 400_000, "text/markdown")]);
    expect(useSwarmStore.getState().swarm!.config.contextFiles).toHaveLength(1);
    await drop([file("big1.pdf", 600_000), file("big2.pdf", 600_000)]);
    expect(await screen.findByText(ATTACH_TEXTS.tooLarge)).toBeTruthy();
    await drop([file("b.json", 400_000, "application/json"), file("c.txt", 400_000)]);
    expect(await screen.findByText(ATTACH_TEXTS.totalTooLarge)).toBeTruthy();
    const files = useSwarmStore.getState().swarm!.config.contextFiles;
    expect(files.map((f) => [f.path, f.encoding, f.type])).toEqual([["a.md", "base64", "text/markdown"], ["b.json", "base64", "application/json"]]);
    expect(screen.getAllByText("390.6 KB")).toHaveLength(2);
  });

  it.each([[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"]])("formats %i bytes as %s", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });

  it("roster: presets, removal renames, one CLI for all, Mixed CLIs, and the warning only while a claude agent is there", async () => {
    renderPage();
    await screen.findByText("Define the");
    act(() => useSwarmStore.getState().setWizardStep("roster"));
    await userEvent.click(screen.getByRole("button", { name: "8 CREW" }));
    const labels = () => useSwarmStore.getState().swarm!.config.agents.map((a) => a.label);
    expect(labels()).toEqual(["Coordinator 1", "Builder 1", "Builder 2", "Builder 3", "Builder 4", "Scout 1", "Reviewer 1", "Reviewer 2"]);
    expect(screen.getByRole("button", { name: "8 CREW" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("4 Builders")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Remove agent 3" }));
    expect(labels().slice(0, 4)).toEqual(["Coordinator 1", "Builder 1", "Builder 2", "Builder 3"]);
    expect(screen.getByText("Warning: agents run without permission prompts")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("CLI for all agents"), { target: { value: "codex" } });
    expect(useSwarmStore.getState().swarm!.config.agents.every((a) => a.cliType === "codex")).toBe(true);
    expect(screen.queryByText("Warning: agents run without permission prompts")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Add agent" }));
    expect(labels()[labels().length - 1]).toBe("Builder 4");
    expect((screen.getByRole("option", { name: "Mixed CLIs" }) as HTMLOptionElement).disabled).toBe(true);
    expect(screen.getByText("Mode: Runs without permission prompts")).toBeTruthy();
    // A stored CLI the back end cannot start runs as claude, so it warns too.
    act(() => useSwarmStore.getState().updateAgents(useSwarmStore.getState().swarm!.config.agents.map((a) => ({ ...a, cliType: "aider" }))));
    expect(screen.getByText("Warning: agents run without permission prompts")).toBeTruthy();
  });

  it("roster: a chosen CLI that is not installed is said, with the program looked for, and checked again on showing", async () => {
    const shell = renderPage();
    const cli = (key: string, program: string, installed: boolean) => ({
      key, program, installed, canListModels: false, install: null,
    });
    let statuses = [cli("claude", "claude", true), cli("codex", "codex", true), cli("cursor", "cursor-agent", false), cli("droid", "droid", false)];
    shell.on("agent_cli_status_all", () => statuses);
    await screen.findByText("Define the");
    act(() => useSwarmStore.getState().setWizardStep("roster"));
    await userEvent.click(screen.getByRole("button", { name: "3 RECON" }));
    await waitFor(() => expect(shell.callsOf("agent_cli_status_all")).toHaveLength(1));
    const forAll = screen.getByLabelText("CLI for all agents") as HTMLSelectElement;
    await waitFor(() => expect(Array.from(forAll.options, (o) => o.text)).toContain("All Cursor (not installed)"));
    expect(Array.from(forAll.options, (o) => o.text)).toContain("All Claude Code");
    expect(screen.queryByTestId("swarm-cli-missing")).toBeNull();

    fireEvent.change(forAll, { target: { value: "cursor" } });
    const warning = await screen.findByTestId("swarm-cli-missing");
    expect(warning.textContent).toContain("Cursor is not installed: cursor-agent was not found.");
    expect(warning.textContent).toContain("Agents using it cannot start.");
    // One agent on another missing CLI: both are named, each once.
    await userEvent.click(screen.getByRole("button", { name: /^1\s*Coordinator/ }));
    fireEvent.change(screen.getByLabelText("CLI"), { target: { value: "droid" } });
    expect(screen.getByTestId("swarm-cli-missing").textContent).toMatch(/^Cursor is not installed.*Droid is not installed: droid was not found\.Agents using them/);

    // Installed meanwhile: the roster shown again checks again and the warning goes.
    statuses = statuses.map((s) => ({ ...s, installed: true }));
    act(() => useSwarmStore.getState().setWizardStep("mission"));
    act(() => useSwarmStore.getState().setWizardStep("roster"));
    await waitFor(() => expect(shell.callsOf("agent_cli_status_all")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByTestId("swarm-cli-missing")).toBeNull());
  });

  it("roster: a CLI not found while the user's shell did not answer says so, not that it is not installed", async () => {
    const shell = renderPage();
    const cli = (key: string, program: string, installed: boolean) => ({
      key, program, installed, canListModels: false, install: null, shellDidNotAnswer: true as const,
    });
    shell.on("agent_cli_status_all", [cli("claude", "claude", false), cli("codex", "codex", true)]);
    await screen.findByText("Define the");
    act(() => useSwarmStore.getState().setWizardStep("roster"));
    await userEvent.click(screen.getByRole("button", { name: "3 RECON" }));
    const forAll = screen.getByLabelText("CLI for all agents") as HTMLSelectElement;
    await waitFor(() => expect(Array.from(forAll.options, (o) => o.text)).toContain("All Claude Code (not found)"));
    expect(Array.from(forAll.options, (o) => o.text)).toContain("All Codex CLI");

    fireEvent.change(forAll, { target: { value: "claude" } });
    const warning = await screen.findByTestId("swarm-cli-missing");
    expect(warning.textContent).toContain("Your shell did not answer in time, so its PATH could not be read.");
    expect(warning.textContent).toContain("Claude Code: claude could not be looked for on your shell's PATH.");
    expect(warning.textContent).not.toContain("was not found");
    expect(warning.textContent).not.toContain("is not installed");
  });

  it("launch step: summary, Launch disabled with a blank mission, described by the warning", async () => {
    renderPage();
    await screen.findByText("Define the");
    await userEvent.click(screen.getByRole("button", { name: /^3\s*Launch$/ }));
    const launch = screen.getByRole("button", { name: "Launch swarm" }) as HTMLButtonElement;
    expect(launch.disabled).toBe(true);
    expect(screen.getByText("(not set)")).toBeTruthy();
    expect(screen.getByText("None attached")).toBeTruthy();
    expect(screen.getByText("Agents (12)")).toBeTruthy();
    expect(launch.getAttribute("aria-describedby")).toBe("swarm-launch-autonomy-warning");
    expect(document.getElementById("swarm-launch-autonomy-warning")).toBeTruthy();
    act(() => useSwarmStore.getState().setMission("m"));
    expect(launch.disabled).toBe(false);
  });

  it("Cancel discards the draft and goes home", async () => {
    renderPage();
    await screen.findByText("Define the");
    const first = useSwarmStore.getState().swarm!.id;
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByTestId("where").textContent).toBe("/");
    expect(useSwarmStore.getState().swarmHistory).toEqual([first]);
  });
});
