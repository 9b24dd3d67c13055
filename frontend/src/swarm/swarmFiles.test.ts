/// <reference types="node" />
// Golden files under golden/ were written out by hand from the file
// templates; the renderers must reproduce them byte for byte.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import {
  promptFileName, renderAgentPrompt, renderAgentsFile, renderKnowledgeIndex, renderKnowledgeManifest, renderSwarmBoard,
  stageContextFiles, stagedFileName, type SwarmLaunchOptions,
} from "./swarmFiles";

const golden = (name: string) => readFileSync(join(process.cwd(), "src/swarm/golden", name), "utf8");
// The JSON files end without a line break; the golden files have one for the editor's sake.
const goldenJson = (name: string) => golden(name).replace(/\n$/, "");

const SWARM = "swarm-1700000000000-abcd1234";
// Just before midnight UTC on the 4th, already the 5th east of UTC.
const NOW = new Date("2026-03-04T23:59:30Z");

const solo: SwarmLaunchOptions = {
  name: "Solo", goal: "Fix the login bug", workingDirectory: "/home/dev/proj",
  agents: [{ label: "Builder 1", role: "builder", cliType: "claude" }], contextFiles: [], skills: [],
};
const team: SwarmLaunchOptions = {
  name: "Team Rocket", goal: "Ship the rocket", workingDirectory: "/home/dev/proj",
  agents: [
    { label: "Coordinator 1", role: "coordinator", cliType: "claude" },
    { label: "Builder 1", role: "builder", cliType: "codex" },
    { label: "Scout 1", role: "scout", cliType: "claude" },
    { label: "Reviewer 1", role: "reviewer", cliType: "gemini" },
  ],
  contextFiles: [
    { path: "/home/dev/proj/docs/design.md", size: 12, description: "docs/design.md", addedAt: 1 },
    { path: "my report (v2).pdf", size: 3, type: "application/pdf", content: "JVBE", encoding: "base64", addedAt: 2 },
  ],
  skills: [
    "Incremental Commits: Make small, atomic git commits after each meaningful change.",
    "Keep CI Green: Run linter, type checker, and test suite after every change.",
  ],
};

describe("swarm folder files", () => {
  it.each([
    [solo, 0, "prompt-solo-builder.md"],
    [team, 0, "prompt-team-coordinator.md"],
    [team, 1, "prompt-team-builder.md"],
    [team, 2, "prompt-team-scout.md"],
    [team, 3, "prompt-team-reviewer.md"],
  ] as const)("renders the prompt %#: %s", (o, i, file) => {
    expect(renderAgentPrompt(o, o.agents[i], SWARM)).toBe(golden(file));
  });

  it.each([
    [solo, "board-solo.md", "agents-solo.json"],
    [team, "board-team.md", "agents-team.json"],
  ] as const)("renders the board and the roster (%#)", (o, board, agents) => {
    expect(renderSwarmBoard(o, NOW)).toBe(golden(board));
    expect(renderAgentsFile(o)).toBe(goldenJson(agents));
  });

  it("renders the knowledge index and manifest", () => {
    expect(renderKnowledgeIndex(team, NOW)).toBe(golden("KNOWLEDGE-team.md"));
    expect(renderKnowledgeManifest(team)).toBe(goldenJson("manifest-team.json"));
  });

  it("keeps a backslash working folder as typed in the board path", () => {
    const text = renderAgentPrompt({ ...solo, workingDirectory: "C:\\work\\app" }, solo.agents[0], "s1");
    expect(text).toContain("Coordination board: C:\\work\\app/.quorvelle/swarms/s1/SWARM_BOARD.md\n");
  });

  it.each([
    ["/a/b/notes.md", 0, "01-notes.md"],
    ["C:\\docs\\plan v1.txt", 8, "09-plan_v1.txt"],
    ["my report (v2).pdf", 0, "01-my_report__v2_.pdf"],
    ["/a/b/", 9, "10-attachment"],
    ["", 99, "100-attachment"],
    ["/x/résumé+ü.md", 1, "02-r_sum___.md"],
    ["a/b\\c.tar.gz", 2, "03-c.tar.gz"],
  ])("stagedFileName(%j, %i) is %s", (path, i, name) => {
    expect(stagedFileName(path, i)).toBe(name);
  });

  it("names prompt files with the label's spaces as underscores and a dash before the time", () => {
    expect(promptFileName("Builder 1", 42)).toBe("prompt-Builder_1-42.md");
    expect(promptFileName("Builder 10", 42).startsWith("prompt-Builder_1-")).toBe(false);
  });
});

describe("stageContextFiles", () => {
  const PATH = `/home/dev/proj/.quorvelle/swarms/${SWARM}`;
  const setup = () => {
    const shell = installFakeShell();
    const fs = new MemoryFiles().attach(shell);
    return { shell, fs, api: window.desktopAPI! };
  };

  it("copies a project file (read as base64 in the working folder) and an inline attachment, then the two index files", async () => {
    const { shell, fs, api } = setup();
    fs.put("/home/dev/proj/docs/design.md", "# Design ✓\n");
    await stageContextFiles(api, team, PATH, NOW);
    expect(fs.files.get(`${PATH}/knowledge/01-design.md`)).toBe("# Design ✓\n");
    expect(fs.files.get(`${PATH}/knowledge/02-my_report__v2_.pdf`)).toBe("%PD");
    expect(fs.files.get(`${PATH}/knowledge/KNOWLEDGE.md`)).toBe(golden("KNOWLEDGE-team.md"));
    expect(fs.files.get(`${PATH}/knowledge/knowledge-manifest.json`)).toBe(goldenJson("manifest-team.json"));
    expect(shell.callsOf("file_read")).toEqual([{ filePath: "/home/dev/proj/docs/design.md", encoding: "base64", scopeRoot: "/home/dev/proj" }]);
    expect(shell.callsOf("file_write").map((w) => w.encoding)).toEqual(["base64", "base64", "utf8", "utf8"]);
  });

  it("writes nothing without context files", async () => {
    const { shell, api } = setup();
    await stageContextFiles(api, solo, PATH, NOW);
    expect(shell.callsOf("file_write")).toEqual([]);
  });

  it.each([
    ["an unreadable project file", (fs: MemoryFiles) => void fs, "Could not read context file: 01-design.md"],
    ["a failed copy", (fs: MemoryFiles) => { fs.put("/home/dev/proj/docs/design.md", "x"); fs.failingWrites.set(`${PATH}/knowledge/02-my_report__v2_.pdf`, "EACCES"); }, "Could not stage context file: 02-my_report__v2_.pdf"],
    ["a failed index", (fs: MemoryFiles) => { fs.put("/home/dev/proj/docs/design.md", "x"); fs.failingWrites.set(`${PATH}/knowledge/knowledge-manifest.json`, "EACCES"); }, "Could not save the context index."],
  ])("stops at %s", async (_what, arrange, message) => {
    const { fs, api } = setup();
    arrange(fs);
    await expect(stageContextFiles(api, team, PATH, NOW)).rejects.toThrow(message);
  });
});
