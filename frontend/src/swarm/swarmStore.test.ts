import { describe, expect, it } from "vitest";
import { useProductSessionStore } from "../stores/productSessionStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { installFakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import { loadProjectSwarmConfig, PROJECT_TEXTS, projectPath } from "./projectConfig";
import { createSwarmStore, migrateSwarmState, SWARM_STORE_KEY, useSwarmStore, type SwarmStatus } from "./swarmStore";
import { defaultSwarmConfig, relabel, SKILLS, type SwarmAgentConfig } from "./swarmModel";

const agent = (id: string, role: SwarmAgentConfig["role"], status: SwarmAgentConfig["status"] = "building"): SwarmAgentConfig =>
  ({ id, role, label: "x", cliType: "codex", status });

describe("defaultSwarmConfig and the label rule", () => {
  it("is a Full Swarm of twelve claude agents labelled per role, with the default skills", () => {
    const c = defaultSwarmConfig();
    expect(c.agents.map((a) => a.label)).toEqual([
      "Coordinator 1", "Coordinator 2", "Builder 1", "Builder 2", "Builder 3", "Builder 4", "Builder 5", "Builder 6",
      "Scout 1", "Scout 2", "Reviewer 1", "Reviewer 2",
    ]);
    expect(new Set(c.agents.map((a) => a.id)).size).toBe(12);
    expect(c.agents.every((a) => a.cliType === "claude" && a.status === "idle")).toBe(true);
    expect(c.skills.filter((s) => s.enabled).map((s) => s.id)).toEqual([
      "incremental-commits", "test-driven", "documentation", "dry-principle", "code-review", "keep-ci-green",
    ]);
    expect(c.skills).not.toBe(SKILLS);
    expect([c.name, c.directory, c.mission, c.contextFiles.length]).toEqual(["", "", "", 0]);
  });

  it.each([
    [["builder", "builder", "builder"], ["Builder 1", "Builder 2", "Builder 3"]],
    [["builder", "coordinator", "builder", "reviewer", "coordinator"], ["Builder 1", "Coordinator 1", "Builder 2", "Reviewer 1", "Coordinator 2"]],
    [["scout"], ["Scout 1"]],
  ] as const)("relabels %j in roster order", (roles, labels) => {
    const out = relabel(roles.map((r, i) => agent(`a${i}`, r)));
    expect(out.map((a) => a.label)).toEqual(labels);
    expect(out.every((a) => a.status === "idle" && a.cliType === "codex")).toBe(true);
    expect(out.map((a) => a.id)).toEqual(roles.map((_, i) => `a${i}`));
  });

  it("renames the later agents of a role when one is removed", () => {
    const three = relabel([agent("a", "builder"), agent("b", "builder"), agent("c", "builder")]);
    expect(relabel(three.filter((a) => a.id !== "b")).map((a) => [a.id, a.label])).toEqual([["a", "Builder 1"], ["c", "Builder 2"]]);
  });
});

describe("SwarmStore", () => {
  const store = () => {
    const s = createSwarmStore();
    s.getState().createSwarm("Alpha");
    return s;
  };
  const withStatus = (status: SwarmStatus) => {
    const s = store();
    s.setState({ swarm: { ...s.getState().swarm!, status } });
    return s;
  };

  it("createSwarm: a new record with a fresh id, step by mission, the name overriding, a deep copy", () => {
    const s = createSwarmStore();
    s.getState().bindSession("swarm-old", "/p/.quorvelle/swarms/swarm-old");
    const given = { ...defaultSwarmConfig(), name: "Given", mission: "  ship it " };
    s.getState().createSwarm(undefined, given);
    const rec = s.getState().swarm!;
    expect(rec.id).toMatch(/^swarm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect([rec.config.name, rec.status, rec.wizardStep, rec.startedAt, rec.completedAt]).toEqual(["Given", "configuring", "launch", null, null]);
    expect([s.getState().swarmSessionId, s.getState().swarmPath]).toEqual([null, null]);
    given.agents[0].label = "changed";
    expect(rec.config.agents[0].label).toBe("Coordinator 1");
    s.getState().createSwarm("Named", { ...given, mission: "   " });
    expect([s.getState().swarm!.config.name, s.getState().swarm!.wizardStep]).toEqual(["Named", "mission"]);
    s.getState().createSwarm();
    expect([s.getState().swarm!.wizardStep, s.getState().swarm!.config.agents.length]).toEqual(["mission", 12]);
  });

  it.each(["launching", "running", "completed", "failed"] as const)("config edits are ignored once %s", (status) => {
    const s = withStatus(status);
    const before = s.getState().swarm!.config;
    s.getState().setName("n");
    s.getState().setDirectory("/d");
    s.getState().setMission("m");
    s.getState().updateAgents([]);
    s.getState().setContextFiles([{ path: "/x", size: 1, addedAt: 1 }]);
    s.getState().toggleSkill("test-driven");
    expect(s.getState().swarm!.config).toEqual(before);
    s.getState().launchSwarm();
    expect(s.getState().swarm!.status).toBe(status);
  });

  it("config edits apply while configuring; launchSwarm moves to launching with every agent waiting", () => {
    const s = store();
    s.getState().setMission("m");
    s.getState().toggleSkill("performance");
    expect(s.getState().swarm!.config.skills.find((x) => x.id === "performance")!.enabled).toBe(true);
    s.getState().launchSwarm();
    const rec = s.getState().swarm!;
    expect([rec.status, rec.config.mission, typeof rec.startedAt]).toEqual(["launching", "m", "number"]);
    expect(rec.config.agents.every((a) => a.status === "waiting")).toBe(true);
  });

  it("wizard steps move in order and refuse to pass the ends", () => {
    const s = store();
    expect(s.getState().prevWizardStep()).toBe(false);
    expect(s.getState().nextWizardStep()).toBe(true);
    expect(s.getState().nextWizardStep()).toBe(true);
    expect(s.getState().swarm!.wizardStep).toBe("launch");
    expect(s.getState().nextWizardStep()).toBe(false);
    expect(createSwarmStore().getState().nextWizardStep()).toBe(false);
  });

  it("updateSwarmStatus sets completedAt only for ended statuses; agent actions work in any status", () => {
    const s = withStatus("running");
    s.getState().updateSwarmStatus("running");
    expect(s.getState().swarm!.completedAt).toBeNull();
    const [first, second] = s.getState().swarm!.config.agents;
    s.getState().updateAgentStatus(first.id, "building");
    s.getState().bindAgentTerminal(first.id, "swarm-1--Coordinator_1");
    const a = s.getState().swarm!.config.agents[0];
    expect([a.status, a.terminalId, typeof a.lastActivity]).toEqual(["building", "swarm-1--Coordinator_1", "number"]);
    s.getState().dismissAgent(second.id);
    expect(s.getState().swarm!.config.agents[1].label).toBe("Builder 1");
    expect(s.getState().swarm!.status).toBe("running");
    s.getState().updateSwarmStatus("failed");
    expect(typeof s.getState().swarm!.completedAt).toBe("number");
  });

  it("dismissing the last agent completes the record in any status; discard keeps the id in the history", () => {
    const s = withStatus("launching");
    s.getState().updateAgents([]);
    for (const a of s.getState().swarm!.config.agents) s.getState().dismissAgent(a.id);
    expect(s.getState().swarm!.status).toBe("completed");
    expect(typeof s.getState().swarm!.completedAt).toBe("number");
    const id = s.getState().swarm!.id;
    s.getState().bindSession("b", "p");
    s.getState().discardSwarm();
    expect(s.getState()).toMatchObject({ swarm: null, swarmHistory: [id], swarmSessionId: null, swarmPath: null });
  });

  it("saves the four fields under quorvelle-swarm at version 2", () => {
    useSwarmStore.getState().createSwarm("Saved");
    useSwarmStore.getState().bindSession("swarm-9", "/w/.quorvelle/swarms/swarm-9");
    const saved = JSON.parse(localStorage.getItem(SWARM_STORE_KEY)!);
    expect(saved.version).toBe(2);
    expect(Object.keys(saved.state).sort()).toEqual(["swarm", "swarmHistory", "swarmPath", "swarmSessionId"]);
  });

  it.each([
    ["roster", "roster"], ["directory", "mission"], ["mission", "mission"], ["context", "mission"],
    ["name", "launch"], ["launch", "mission"], [undefined, "mission"],
  ])("migrates an older wizard step %s to %s", (old, step) => {
    const rec = { id: "swarm-x", config: defaultSwarmConfig(), status: "configuring", wizardStep: old };
    expect(migrateSwarmState({ swarm: rec, swarmHistory: ["a"], swarmSessionId: null, swarmPath: null }, 1).swarm!.wizardStep).toBe(step);
  });

  it("loads a version 1 state saved with step context at step mission", async () => {
    const rec = { id: "swarm-x", config: defaultSwarmConfig(), status: "configuring", wizardStep: "context", tasks: [], createdAt: 1, startedAt: null, completedAt: null };
    localStorage.setItem(SWARM_STORE_KEY, JSON.stringify({ state: { swarm: rec, swarmHistory: [], swarmSessionId: null, swarmPath: null }, version: 1 }));
    const s = createSwarmStore();
    await s.persist.rehydrate();
    expect(s.getState().swarm!.wizardStep).toBe("mission");
  });
});

describe("a stored swarm of another shape", () => {
  // A record written by an older build (or edited by hand) without the lists the pages map over
  // used to load as it was, and the wizard's skills list threw, so the whole window showed the error panel.
  const bare = { id: "swarm-old", config: { name: "Old", directory: "/w", mission: "m" }, status: "configuring", wizardStep: "roster", createdAt: 1, startedAt: null, completedAt: null };

  it("loads at today's version with the default skills, no context files, an empty roster and no tasks", async () => {
    localStorage.setItem(SWARM_STORE_KEY, JSON.stringify({ state: { swarm: bare, swarmHistory: [], swarmSessionId: null, swarmPath: null }, version: 2 }));
    const s = createSwarmStore();
    await s.persist.rehydrate();
    const rec = s.getState().swarm!;
    expect(rec.config).toMatchObject({ name: "Old", directory: "/w", mission: "m", agents: [], contextFiles: [] });
    expect(rec.config.skills.map((k) => k.id)).toEqual(SKILLS.map((k) => k.id));
    expect(rec.tasks).toEqual([]);
    expect(rec.wizardStep).toBe("roster");
  });

  it("keeps the lists a stored record has", async () => {
    const skills = SKILLS.map((k) => ({ ...k, enabled: false }));
    const agents = [agent("a1", "builder")];
    const rec = { ...bare, config: { ...bare.config, skills, agents } };
    localStorage.setItem(SWARM_STORE_KEY, JSON.stringify({ state: { swarm: rec, swarmHistory: [], swarmSessionId: null, swarmPath: null }, version: 2 }));
    const s = createSwarmStore();
    await s.persist.rehydrate();
    expect(s.getState().swarm!.config.skills.every((k) => !k.enabled)).toBe(true);
    expect(s.getState().swarm!.config.agents).toEqual(agents);
  });
});

describe("loadProjectSwarmConfig", () => {
  const DIR = "/p/app";
  const setup = (files: Record<string, string> = {}, { grant = true } = {}) => {
    const shell = installFakeShell();
    shell.on("dialog_register_directory", { success: grant });
    const fs = new MemoryFiles().attach(shell);
    fs.dirs.add(DIR);
    for (const [name, text] of Object.entries(files)) fs.put(`${DIR}/${name}`, text);
    return { shell, fs };
  };
  const swarmJson = (v: unknown) => ({ ".quorvelle/swarm.json": JSON.stringify(v) });

  it("gives the default Full Swarm named after the workspace in a plain folder", async () => {
    const { shell } = setup();
    const c = await loadProjectSwarmConfig("App", DIR);
    expect([c.name, c.directory, c.mission, c.agents.length, c.contextFiles.length]).toEqual(["App Swarm", DIR, "", 12, 0]);
    expect(shell.callsOf("dialog_register_directory")).toEqual([{ dirPath: DIR }]);
  });

  it("reads name, mission file, cli, skills and context files, skipping a name listed twice under other case", async () => {
    setup({
      ...swarmJson({ version: 1, name: "  Rocket ", missionFile: "docs/GOAL.md", cli: "codex", skills: ["performance"], contextFiles: ["notes/a.md", "NOTES/A.md"], optionalFiles: ["missing.txt", "b.txt"] }),
      "docs/GOAL.md": "\uFEFF  Build the rocket.\n",
      "notes/a.md": "abc",
      "NOTES/A.md": "abcd",
      "b.txt": "12345",
      "context.txt": "ignored: contextFiles given",
    });
    const c = await loadProjectSwarmConfig("App", DIR + "/");
    expect([c.name, c.mission]).toEqual(["Rocket", "Build the rocket."]);
    expect(c.agents.every((a) => a.cliType === "codex")).toBe(true);
    expect(c.skills.filter((s) => s.enabled).map((s) => s.id)).toEqual(["performance"]);
    expect(c.contextFiles.map((f) => [f.path, f.size, f.description])).toEqual([
      [`${DIR}/notes/a.md`, 3, "notes/a.md"],
      [`${DIR}/b.txt`, 5, "b.txt"],
    ]);
  });

  it("takes MISSION.md and the default optional files when the project file is absent; [] turns skills and defaults off", async () => {
    setup({ "MISSION.md": "Fix the tests", "CONTEXT.md": "# ctx" });
    const c = await loadProjectSwarmConfig("App", DIR);
    expect(c.mission).toBe("Fix the tests");
    expect(c.contextFiles.map((f) => f.description)).toEqual(["CONTEXT.md"]);
    setup({ ...swarmJson({ contextFiles: [], skills: [] }), "CONTEXT.md": "# ctx" });
    const d = await loadProjectSwarmConfig("App", DIR);
    expect([d.contextFiles.length, d.skills.some((s) => s.enabled)]).toEqual([0, false]);
  });

  const big = "x".repeat(65_537);
  it.each<[string, Record<string, string>, string, { grant?: boolean; folder?: string; reads?: [string, string] }?]>([
    ["blank folder", {}, PROJECT_TEXTS.noFolder, { folder: "  " }],
    ["refused grant", {}, PROJECT_TEXTS.notAccessible, { grant: false }],
    ["swarm.json not JSON", { ".quorvelle/swarm.json": "{nope" }, PROJECT_TEXTS.badJson],
    ["swarm.json too large", { ".quorvelle/swarm.json": big }, PROJECT_TEXTS.badJson],
    ["an array", swarmJson([1]), PROJECT_TEXTS.notObject],
    ["null", swarmJson(null), PROJECT_TEXTS.notObject],
    ["unknown key", swarmJson({ model: "x" }), PROJECT_TEXTS.unknownField],
    ["version 2", swarmJson({ version: 2 }), PROJECT_TEXTS.badVersion],
    ["blank name", swarmJson({ name: "  " }), "Invalid Swarm name."],
    ["long name", swarmJson({ name: "n".repeat(121) }), "Invalid Swarm name."],
    ["mission not text", swarmJson({ mission: 5 }), "Invalid Swarm mission."],
    ["both missions", swarmJson({ mission: "a", missionFile: "M.md" }), PROJECT_TEXTS.bothMissions],
    ["mission file missing", swarmJson({ missionFile: "GOAL.md" }), PROJECT_TEXTS.textUnreadable],
    ["mission file too long", { ...swarmJson({ missionFile: "GOAL.md" }), "GOAL.md": "m".repeat(20_001) }, PROJECT_TEXTS.textUnreadable],
    ["mission file unreadable", { "MISSION.md": "x" }, PROJECT_TEXTS.textReadFailed, { reads: ["MISSION.md", "EACCES: permission denied"] }],
    ["mission file a folder", { "MISSION.md/inner": "x" }, PROJECT_TEXTS.textUnreadable],
    ["empty mission file", { "MISSION.md": " \n\t" }, PROJECT_TEXTS.emptyMission],
    ["mission file outside", swarmJson({ missionFile: "../secret.md" }), PROJECT_TEXTS.badPath],
    ["absolute mission file", swarmJson({ missionFile: "/etc/passwd" }), PROJECT_TEXTS.badPath],
    ["drive in path", swarmJson({ missionFile: "C:\\x.md" }), PROJECT_TEXTS.badPath],
    ["cli custom", swarmJson({ cli: "custom" }), PROJECT_TEXTS.badCli],
    ["cli aider", swarmJson({ cli: "aider" }), PROJECT_TEXTS.badCli],
    ["cli unknown", swarmJson({ cli: "vim" }), PROJECT_TEXTS.badCli],
    ["list not array", swarmJson({ skills: "test-driven" }), "Invalid Swarm skills list."],
    ["list too long", swarmJson({ optionalFiles: Array.from({ length: 21 }, (_, i) => `f${i}`) }), "Invalid Swarm optionalFiles list."],
    ["blank list entry", swarmJson({ contextFiles: [" "] }), "Invalid Swarm contextFiles list."],
    ["unknown skill", swarmJson({ skills: ["telepathy"] }), PROJECT_TEXTS.unknownSkill],
    ["required file missing", swarmJson({ contextFiles: ["plan.md"] }), "Required context file is missing: plan.md"],
    ["context file a folder", { ...swarmJson({ contextFiles: ["docs"] }), "docs/a": "x" }, "Context file is unreadable or exceeds 8 MB: docs"],
    ["context path outside", swarmJson({ optionalFiles: ["a/../../b"] }), PROJECT_TEXTS.badPath],
  ])("fails for %s", async (_what, files, message, opts = {}) => {
    const { fs } = setup(files, { grant: opts.grant ?? true });
    if (opts.reads) fs.failingReads.set(`${DIR}/${opts.reads[0]}`, opts.reads[1]);
    await expect(loadProjectSwarmConfig("App", opts.folder ?? DIR)).rejects.toThrow(message);
  });

  it("fails without a bridge, when the existence check fails, and for a context file over 8 MB", async () => {
    await expect(loadProjectSwarmConfig("App", DIR, undefined)).rejects.toThrow(PROJECT_TEXTS.noFolder);
    const { shell } = setup();
    shell.reject("file_exists", "boom");
    await expect(loadProjectSwarmConfig("App", DIR)).rejects.toThrow(PROJECT_TEXTS.existsFailed);
    const second = setup({ "context.txt": "x" });
    second.shell.on("file_stat", { success: true, stat: { isFile: true, isDirectory: false, size: 8 * 1024 * 1024 + 1, mtime: 0 } });
    await expect(loadProjectSwarmConfig("App", DIR)).rejects.toThrow("Context file is unreadable or exceeds 8 MB: context.txt");
  });

  it.each([
    ["a/b.md", "/w/a/b.md"], ["a\\b.md", "/w/a/b.md"],
  ])("joins the project path %s", (name, full) => {
    expect(projectPath("/w//", name)).toBe(full);
  });
});

describe("the home page's view of the swarm", () => {
  it("answers the current record as one object until it changes, and tells of changes", async () => {
    const { swarmHomeSource } = await import("./homeSource");
    expect(swarmHomeSource.current()).toBeUndefined();
    const seen: unknown[] = [];
    const stop = swarmHomeSource.subscribe(() => seen.push(swarmHomeSource.current()));
    useSwarmStore.getState().createSwarm("S");
    const first = swarmHomeSource.current();
    expect(first).toBe(swarmHomeSource.current());
    useSwarmStore.getState().launchSwarm();
    expect(swarmHomeSource.current()).not.toBe(first);
    expect(seen).toHaveLength(2);
    stop();
  });
});

describe("a swarm session started from a prepared configuration", () => {
  it("fills what the configuration lacks or has in the wrong shape, and keeps what it has", () => {
    const wsId = useWorkspaceStore.getState().createWorkspace("proj", 0, "/p/proj");
    const sessions = useProductSessionStore.getState();
    // What a loader that knows only the name and folder gives, with a field of the wrong shape.
    sessions.createSession("quorswarm", wsId, "proj swarm", "/p/proj", { name: "proj swarm", folder: "/p/proj", agents: 12 });
    let rec = useSwarmStore.getState().swarm!;
    expect([rec.status, rec.wizardStep, rec.config.name, rec.config.directory, rec.config.mission]).toEqual([
      "configuring", "mission", "proj swarm", "/p/proj", "",
    ]);
    expect(rec.config.agents.map((a) => a.label)).toEqual(defaultSwarmConfig().agents.map((a) => a.label));
    expect(rec.config.skills).toEqual(SKILLS.map((s) => ({ ...s })));
    expect(rec.config.contextFiles).toEqual([]);

    const agents = relabel([agent("a1", "coordinator", "idle")]);
    sessions.createSession("quorswarm", wsId, "Second", "/p/proj", { mission: "Ship it", agents, directory: "/p/proj" });
    rec = useSwarmStore.getState().swarm!;
    expect([rec.wizardStep, rec.config.name, rec.config.mission, rec.config.agents]).toEqual(["launch", "Second", "Ship it", agents]);
    expect(useProductSessionStore.getState().sessions.map((s) => s.name)).toEqual(["proj swarm", "Second"]);
  });
});
