import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CliStatus } from "../../stores/agentCliStore";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { AgentsTab } from "./AgentsTab";
import { CustomAgentsSection } from "./CustomAgents";
import { LIBRARY_TEXTS, useExtensionLibraryStore } from "./extensionLibraryStore";
import { SkillsTab } from "./SkillsTab";
import { installedBadge, modelsLine, templatePreview, updateBadge, updatesCountBadge } from "./texts";

vi.mock("../../terminal/emulator", async () => (await import("../../test/fakeEmulator")).fakeEmulatorModule);

const EMPTY_LIBRARY = { profiles: [], extensions: [], defaults: {} };
const WORK = "6f1c1f9e-4b7a-4c39-9d0a-0c4b1a3e2f10";
const LIBRARY = {
  profiles: [{ id: WORK, provider: "claude", name: "Work" }],
  extensions: [
    { id: "e1", name: "Review Kit", kind: "plugin", provider: "codex", profileId: "default", installed: false },
    { id: "e2", name: "Deploy helper", kind: "skill", provider: "codex", profileId: "default", installed: true },
    { id: "e3", name: "Other account", kind: "skill", provider: "claude", profileId: WORK, installed: false },
  ],
  defaults: { claude: WORK },
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A field given as undefined is left out, as the back end leaves out an absent version.
const npmStatus = (key: string, fields: Partial<CliStatus> = {}): CliStatus => Object.fromEntries(Object.entries({
  key, program: key, installed: true, version: "1.0.0", canListModels: true, install: { kind: "npm", target: `@x/${key}` }, ...fields,
}).filter(([, v]) => v !== undefined)) as CliStatus;

describe("the library store", () => {
  it("runs one operation at a time: a second call while busy answers false and sends nothing", async () => {
    const gate = deferred<unknown>();
    const shell = installFakeShell().on("extensions_list", () => gate.promise);
    const first = useExtensionLibraryStore.getState().load();
    expect(useExtensionLibraryStore.getState().busy).toBe(true);
    expect(await useExtensionLibraryStore.getState().install("e1")).toBe(false);
    expect(await useExtensionLibraryStore.getState().setDefault("claude", "default")).toBe(false);
    gate.resolve(LIBRARY);
    expect(await first).toBe(true);
    expect(shell.calls.map((c) => c.cmd)).toEqual(["extensions_list"]);
    expect(useExtensionLibraryStore.getState()).toMatchObject({ busy: false, error: "", defaults: { claude: WORK } });
    expect(useExtensionLibraryStore.getState().extensions).toHaveLength(3);
  });

  it.each([
    ["a rejection text is shown as it is", "Profile limit reached", "Profile limit reached"],
    ["anything else gets the fixed text", new Error(""), LIBRARY_TEXTS.failed],
  ])("%s", async (_name, rejection, shown) => {
    installFakeShell().on("agent_profile_save", () => {
      throw rejection;
    });
    expect(await useExtensionLibraryStore.getState().addProfile("codex", "Second")).toBe(false);
    expect(useExtensionLibraryStore.getState()).toMatchObject({ busy: false, error: shown });
  });

  it("sends the profile arguments as the back end reads them", async () => {
    const shell = installFakeShell().on("agent_profile_save", LIBRARY);
    await useExtensionLibraryStore.getState().addProfile("claude", "Work");
    await useExtensionLibraryStore.getState().setDefault("claude", "default");
    expect(shell.callsOf("agent_profile_save")).toEqual([
      { vendor: "claude", name: "Work", defaultId: null },
      { vendor: "claude", name: "", defaultId: "default" },
    ]);
  });

  it.each([
    ["a cancelled picker imports nothing and shows no error", { canceled: true, filePaths: [] }, false, ""],
    ["a failing picker says so", "no portal", false, LIBRARY_TEXTS.picker],
    ["a chosen folder is imported for the account", { canceled: false, filePaths: ["/home/u/kit"] }, true, ""],
  ])("import folder: %s", async (_name, picker, answer, error) => {
    const shell = installFakeShell()
      .on("dialog_open_directory", () => {
        if (typeof picker === "string") throw picker;
        return picker;
      })
      .on("extension_import", LIBRARY);
    expect(await useExtensionLibraryStore.getState().importFolder("codex", "default")).toBe(answer);
    expect(useExtensionLibraryStore.getState().error).toBe(error);
    expect(shell.callsOf("extension_import")).toEqual(answer ? [{ path: "/home/u/kit", vendor: "codex", profileId: "default" }] : []);
  });
});

describe("CLI row texts", () => {
  it.each([
    [[], ""],
    [["a"], "1 models: a"],
    [["a", "b", "c", "d"], "4 models: a, b, c, d"],
    [["a", "b", "c", "d", "e"], "5 models: a, b, c, d +1"],
    [["a", "b", "c", "d", "e", "f", "g"], "7 models: a, b, c, d +3"],
  ])("models line of %j", (models, line) => {
    expect(modelsLine(models)).toBe(line);
  });

  it.each([
    ["newer release", npmStatus("codex", { version: "0.20.0" }), "0.31.0", "Installed · v0.20.0", "Update available · v0.31.0"],
    ["same release", npmStatus("codex", { version: "0.31.0" }), "0.31.0", "Installed · v0.31.0", ""],
    ["older release", npmStatus("codex", { version: "1.2.10" }), "1.2.9", "Installed · v1.2.10", ""],
    ["no version never has a badge", npmStatus("codex", { version: undefined }), "9.0.0", "Installed · version unknown", ""],
    ["not installed", npmStatus("codex", { installed: false, version: undefined }), "9.0.0", "Not installed", ""],
    ["not found while the shell did not answer", npmStatus("codex", { installed: false, version: undefined, shellDidNotAnswer: true }), "9.0.0", "Not found", ""],
    ["found while the shell did not answer", npmStatus("codex", { version: "0.31.0", shellDidNotAnswer: true }), "0.31.0", "Installed · v0.31.0", ""],
  ])("%s", (_name, status, latest, installed, update) => {
    expect(installedBadge(status)).toBe(installed);
    expect(updateBadge(status, latest)).toBe(update);
  });

  it("counts the CLIs with an update in the header badge", () => {
    const statuses = [npmStatus("claude", { version: "1.0.0" }), npmStatus("codex", { version: "1.0.0" }), npmStatus("gemini")];
    expect(updatesCountBadge(statuses, {})).toBe("");
    expect(updatesCountBadge(statuses, { claude: "1.0.1" })).toBe("1 update available");
    expect(updatesCountBadge(statuses, { claude: "1.0.1", codex: "2.0.0", gemini: "1.0.0" })).toBe("2 updates available");
  });
});

describe("the Agents tab", () => {
  function agentsShell(): { shell: FakeShell; install: ReturnType<typeof deferred<unknown>> } {
    const install = deferred<unknown>();
    const shell = installFakeShell()
      .on("extensions_list", LIBRARY)
      .on("agent_profile_save", LIBRARY)
      .on("agent_cli_status_all", [
        npmStatus("claude", { version: "1.0.0", canListModels: false }),
        npmStatus("codex", { installed: false, version: undefined }),
        { key: "cursor", program: "cursor-agent", installed: false, canListModels: true, install: { kind: "guide", target: "https://cursor.example/install" } },
      ])
      .on("agent_cli_latest_versions", [{ key: "claude", latest: "1.1.0" }, { key: "codex", error: "npm exited" }])
      .on("agent_cli_install", () => install.promise)
      .on("window_open_external", null)
      .on("terminal_create", { success: true })
      .on("terminal_kill", { success: true });
    return { shell, install };
  }

  it("lists the CLIs on mount, shows Installing… while npm runs and takes the returned status", async () => {
    const { shell, install } = agentsShell();
    render(<AgentsTab />);
    const codex = await screen.findByRole("button", { name: "Install Codex CLI" });
    expect(screen.getByText("Installed · v1.0.0")).toBeTruthy();
    expect(screen.getByText("Pick the model inside the CLI; it cannot list its models.")).toBeTruthy();

    fireEvent.click(codex);
    expect(codex.textContent).toBe("Installing…");
    expect((codex as HTMLButtonElement).disabled).toBe(true);
    await act(async () => install.resolve({ success: true, status: npmStatus("codex", { version: "0.31.0" }) }));
    await screen.findByText("Installed · v0.31.0");
    expect(screen.getByRole("button", { name: "Update Codex CLI" }).textContent).toBe("Update");
    expect(shell.callsOf("agent_cli_install")).toEqual([{ cli: "codex" }]);

    fireEvent.click(screen.getByRole("button", { name: "Open the Cursor install guide" }));
    expect(shell.callsOf("window_open_external")).toEqual([{ url: "https://cursor.example/install" }]);
  });

  it("says the user's shell did not answer, not that a CLI is not installed, until a check gets its answer", async () => {
    const { shell } = agentsShell();
    const unanswered = [
      npmStatus("claude", { version: "1.0.0", shellDidNotAnswer: true }),
      npmStatus("codex", { installed: false, version: undefined, shellDidNotAnswer: true }),
    ];
    let statuses = unanswered;
    shell.on("agent_cli_status_all", () => statuses);
    render(<AgentsTab />);
    const note = await screen.findByTestId("cli-shell-did-not-answer");
    expect(note.textContent).toContain("Your shell did not answer in time, so its PATH could not be read.");
    const codex = (await screen.findByRole("button", { name: "Install Codex CLI" })).closest(".qv-settings-row") as HTMLElement;
    expect(within(codex).getByText("Not found")).toBeTruthy();
    expect(screen.queryByText("Not installed")).toBeNull();

    // The shell answers the next check: the CLI that is nowhere is not installed.
    statuses = unanswered.map(({ shellDidNotAnswer: _, ...s }) => s);
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await screen.findByText("Not installed");
    expect(screen.queryByTestId("cli-shell-did-not-answer")).toBeNull();
  });

  it("Check now marks the CLIs with a newer release; Update all installs only installed npm CLIs, one after another", async () => {
    const { shell, install } = agentsShell();
    render(<AgentsTab />);
    await screen.findByRole("button", { name: "Install Codex CLI" });
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await screen.findByText("1 update available");
    expect(screen.getByText("Update available · v1.1.0")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Update all" }));
    await act(async () => install.resolve({ success: false, error: "npm exited with exit code: 1: EACCES" }));
    expect((await screen.findByText(/EACCES/)).getAttribute("role")).toBe("alert");
    expect(shell.callsOf("agent_cli_install")).toEqual([{ cli: "claude" }]);
  });

  it("account rows: the default badge, Set default with an empty name, sign-in terminals with the pseudo-commands", async () => {
    const { shell } = agentsShell();
    render(<AgentsTab />);
    const claude = await screen.findByRole("region", { name: "Claude accounts" });
    await within(claude).findByText("Work");
    // The profile "Work" is Claude's default, so the built-in row offers Set default.
    const builtIn = within(claude).getByText("Claude CLI sign-in").closest(".qv-settings-row") as HTMLElement;
    fireEvent.click(within(builtIn).getByRole("button", { name: "Set default" }));
    await waitFor(() => expect(shell.callsOf("agent_profile_save")).toEqual([{ vendor: "claude", name: "", defaultId: "default" }]));

    fireEvent.click(screen.getByRole("button", { name: "Check connection" }));
    const dialog = await screen.findByRole("dialog", { name: "Sign-in: Grok: Check connection" });
    await waitFor(() => expect(shell.callsOf("terminal_create")).toHaveLength(1));
    const created = shell.callsOf("terminal_create")[0];
    expect(created.command).toBe("quorvelle-subscription:grok:status");
    expect(String(created.id)).toMatch(/^account-[0-9a-f-]{36}$/);
    expect(created.cwd === undefined || created.cwd === ".").toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(shell.callsOf("terminal_kill")).toContainEqual({ id: created.id }));
  });

  it("adding an account keeps the form and shows the back end's text when refused", async () => {
    const shell = installFakeShell()
      .on("extensions_list", EMPTY_LIBRARY)
      .on("agent_cli_status_all", [])
      .on("agent_profile_save", () => {
        throw "Profile limit reached";
      });
    render(<AgentsTab />);
    const codex = screen.getByRole("region", { name: "Codex accounts" });
    fireEvent.click(within(codex).getByRole("button", { name: "Add account" }));
    const create = within(codex).getByRole("button", { name: "Create account" }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    fireEvent.change(within(codex).getByRole("textbox", { name: "Account profile name" }), { target: { value: "  Side " } });
    await waitFor(() => expect(create.disabled).toBe(false)); // the library has loaded
    fireEvent.click(create);
    expect((await screen.findByRole("alert")).textContent).toBe("Profile limit reached");
    expect(within(codex).getByRole("textbox", { name: "Account profile name" })).toBeTruthy();
    expect(shell.callsOf("agent_profile_save")).toEqual([{ vendor: "codex", name: "  Side ", defaultId: null }]);
  });
});

describe("the Plugins & Skills tab", () => {
  it("filters by provider, account, kind and name, and installs a plugin", async () => {
    const shell = installFakeShell().on("extensions_list", LIBRARY).on("extension_install", LIBRARY);
    render(<SkillsTab />);
    await screen.findByText("Review Kit");
    expect(screen.getByRole("button", { name: "All 2" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "Skills 1" })).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Search plugins and skills" }), { target: { value: "REVIEW" } });
    expect(screen.queryByText("Deploy helper")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Install plugin" }));
    await waitFor(() => expect(shell.callsOf("extension_install")).toEqual([{ id: "e1" }]));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search plugins and skills" }), { target: { value: "zzz" } });
    expect(screen.getByText("No matching extensions")).toBeTruthy();
  });
});

describe("custom agents", () => {
  const fields = { executable: "", systemPrompt: "", model: "" };
  it.each([
    ["default template with samples", "{executable} --project {projectDir}", fields, "claude --project /home/user/my-project"],
    ["form values win", "{executable} --model {model} -p {systemPrompt}", { executable: "aider", systemPrompt: "Be brief", model: "gpt-4o" }, "aider --model gpt-4o -p Be brief"],
    ["task samples", "{taskTitle}: {taskDescription}", fields, "Fix login bug: Users cannot log in with SSO"],
    ["unknown words stay as written", "{executable} {branch} {constructor}", fields, "claude {branch} {constructor}"],
    ["an empty template previews the executable", "", { ...fields, executable: "ollama run" }, "ollama run"],
    ["no prompt previews as (none)", "{systemPrompt}", fields, "(none)"],
  ])("preview: %s", (_name, template, f, preview) => {
    expect(templatePreview(template, f)).toBe(preview);
  });

  it("the editor adds tags once, keeps a blank-named variable's fields, and saves only with a name and an executable", async () => {
    installFakeShell();
    render(<CustomAgentsSection />);
    expect(within(screen.getByRole("list", { name: "Configured agents" })).getAllByRole("listitem")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Add new agent" }));
    const dialog = await screen.findByRole("dialog", { name: "New agent" });
    const create = within(dialog).getByRole("button", { name: "Create agent" }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByPlaceholderText("e.g. Claude Code"), { target: { value: "Mine" } });
    fireEvent.change(within(dialog).getByPlaceholderText("claude, ollama run, aider"), { target: { value: "   " } });
    expect(create.disabled).toBe(true);
    fireEvent.change(within(dialog).getByPlaceholderText("claude, ollama run, aider"), { target: { value: "aider" } });
    expect(create.disabled).toBe(false);

    const tag = within(dialog).getByRole("textbox", { name: "Tag" });
    for (const t of ["fast", " fast ", "   "]) {
      fireEvent.change(tag, { target: { value: t } });
      fireEvent.keyDown(tag, { key: "Enter" });
      expect((tag as HTMLInputElement).value).toBe("");
    }
    expect(within(dialog).getAllByRole("button", { name: /^Remove tag/ })).toHaveLength(1);

    fireEvent.change(within(dialog).getByRole("textbox", { name: "Variable name" }), { target: { value: "  " } });
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Variable value" }), { target: { value: "kept" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add environment variable" }));
    expect((within(dialog).getByRole("textbox", { name: "Variable value" }) as HTMLInputElement).value).toBe("kept");
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Variable name" }), { target: { value: " MODE " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add environment variable" }));
    expect(within(dialog).getByRole("button", { name: "Remove MODE" })).toBeTruthy();
    expect(within(dialog).getByText("These values are not stored encrypted. Keep API keys in the API Keys tab.")).toBeTruthy();

    fireEvent.click(within(dialog).getByRole("button", { name: "{model}" }));
    expect(within(dialog).getByTestId("template-preview").textContent).toBe("$ aider --project /home/user/my-project claude-sonnet-4-6");
    fireEvent.click(create);
    expect(screen.queryByRole("dialog")).toBeNull();
    const row = screen.getByRole("button", { name: "Edit Mine" });
    expect(row).toBeTruthy();
    const { useCustomAgentStore } = await import("./localStores");
    expect(useCustomAgentStore.getState().agents[2]).toMatchObject({
      name: "Mine", executable: "aider", tags: ["fast"], envVars: { MODE: "kept" }, args: [], id: expect.stringMatching(/^agent-\d+$/),
    });
  });

  it("editing a definition without a template shows the default one; Delete asks first", async () => {
    installFakeShell();
    const { useCustomAgentStore } = await import("./localStores");
    useCustomAgentStore.setState({ agents: [{ id: "x", name: "Bare", icon: "🤖", executable: "bare", args: [], envVars: {}, autoStart: false }] });
    render(<CustomAgentsSection />);
    fireEvent.click(screen.getByRole("button", { name: "Edit Bare" }));
    const dialog = await screen.findByRole("dialog", { name: "Edit agent" });
    expect((within(dialog).getByPlaceholderText("{executable} --project {projectDir}") as HTMLInputElement).value).toBe("{executable} --project {projectDir}");
    expect(within(dialog).queryByRole("button", { name: "Load Aider preset" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Bare" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel delete" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Bare" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm delete Bare" }));
    expect(screen.getByText("No custom agents yet")).toBeTruthy();
  });
});

