// The texts of the swarm folder's files: the roster, the board, each
// agent's mission brief and the knowledge index; and the staging of the
// context files into `knowledge/`. The agents work from these texts.
import type { DesktopApi } from "../bridge/desktopBridge";
import type { SwarmContextFile } from "./swarmModel";

export interface SwarmLaunchAgent {
  label: string;
  role: string;
  cliType: string;
}

export interface SwarmLaunchOptions {
  name: string;
  goal: string;
  workingDirectory: string;
  agents: SwarmLaunchAgent[];
  contextFiles: SwarmContextFile[];
  /** One text per enabled skill: name, ": ", description. */
  skills: string[];
}

const PROMPT_ROLES: Record<string, { title: string; description: string }> = {
  coordinator: { title: "Coordinator", description: "a Staff Engineer leading this coding swarm" },
  builder: { title: "Builder", description: "a Senior Software Engineer in this coding swarm" },
  scout: { title: "Scout", description: "a codebase intelligence specialist in this coding swarm" },
  reviewer: { title: "Reviewer", description: "a Principal Engineer providing code review in this coding swarm" },
};

const swarmFolder = (o: SwarmLaunchOptions, swarmId: string) => `${o.workingDirectory}/.quorvelle/swarms/${swarmId}`;

/** The UTC date as YYYY-MM-DD. */
export const utcDate = (now: Date) => now.toISOString().slice(0, 10);

export function renderAgentsFile(o: SwarmLaunchOptions): string {
  return JSON.stringify(o.agents.map((a) => ({ label: a.label, role: a.role })), null, 2);
}

function workflow(role: string, board: string): string[] {
  switch (role) {
    case "coordinator":
      return [
        "⚠️ CRITICAL TIMING: Builders launch at the same time as you and will check for assignments within 60 seconds.",
        "You MUST fill the Task Breakdown table and send qv-mail assignments FAST — this is your #1 priority.",
        "If you need Scout input, assign preliminary tasks to Builders FIRST, then refine after Scout reports.",
        "",
        "FIRST ACTIONS (do these immediately, in order):",
        `1. Read ${board} and any Supporting Knowledge files`,
        "2. If a Scout exists: send it a qv-mail with specific codebase areas to explore",
        "3. Decompose the goal into parallel-safe tasks:",
        "   - Each task owns SPECIFIC files — list them explicitly",
        "   - No two tasks share file ownership (if unavoidable, sequence them with DEPENDS_ON)",
        '   - Each task has concrete acceptance criteria (what "done" means)',
        "   - Size tasks for ~5-15 min of focused agent work",
        "4. Fill the Task Breakdown table in the board",
        "5. Send each Builder a qv-mail with: task summary, owned files, acceptance criteria, dependencies",
        "",
        "DECOMPOSITION METHOD:",
        "- Identify layers: schema/types → backend logic → API routes → frontend UI → tests",
        "- Within each layer, split by feature or file group",
        '- Cross-cutting concerns (shared types, configs): assign to ONE "foundation" task that runs first',
        "",
        "ONGOING:",
        "- After sending initial assignments, keep checking for messages: run `qv-mail check --consume` every 30-60 seconds",
        "- When a Builder sends worker_done → verify acceptance criteria, update task status, assign next task if any",
        "- When a Reviewer sends approval → mark task DONE in breakdown",
        "- When all tasks complete → final integration check, update Completed Work Log, send worker_done to @operator",
        "- If an agent is stuck (sends escalation) → unblock, reassign, or break the task down further",
        '- If a Builder escalates "no assignment" → immediately send them their task via qv-mail and update the board',
        "- IMPORTANT: When the Operator messages you, ALWAYS respond via qv-mail:",
        '  `qv-mail send --to @operator --body "your response here"`',
        "  Do NOT just respond in the terminal — the Operator can only see qv-mail messages in the Swarm chat panel.",
        "- After finishing a task, do NOT go idle. Keep polling `qv-mail check --consume` for new messages until all work is complete.",
      ];
    case "builder":
      return [
        "WORKFLOW:",
        `1. Read ${board} → find your task in the Task Breakdown table`,
        "2. Run `qv-mail check --consume` for your assignment from the Coordinator",
        "3. **IF no task is assigned yet:** The Coordinator needs time to decompose the goal.",
        "   - Wait ~30 seconds (use `sleep 30`), then re-read the board AND run `qv-mail check --consume` again",
        "   - Repeat this wait-and-check cycle up to 3 times (~90 seconds total)",
        "   - Only send an escalation to the Coordinator AFTER all 3 retries still show no assignment",
        "   - Do NOT escalate immediately — the Coordinator is actively working on task decomposition",
        "4. EXPLORE: read existing code in your assigned files — understand patterns, conventions, imports",
        "5. Update your board section: Status → PLANNING, note your approach",
        "6. IMPLEMENT: write production-quality code matching existing project style",
        "7. VALIDATE: run available test/lint/build commands to catch errors",
        "8. Update board: Status → DONE, write to Completed Work Log, send worker_done to Coordinator",
        "",
        "RULES:",
        "- Only modify files listed in your Owned Files. Need other files? → escalation to Coordinator",
        "- Match existing code style: naming, imports, error handling, formatting",
        "- No silent failures — handle errors explicitly",
        "- If you find a bug outside your scope → report to Coordinator, do not fix it",
        "- When blocked → send --type escalation to Coordinator with the specific blocker, continue on non-blocked work",
        "- After sending an escalation, continue polling `qv-mail check --consume` every 30s for a response instead of going idle",
        '- When the Operator messages you, respond via: `qv-mail send --to @operator --body "your response"`',
        "- After completing your task, poll `qv-mail check --consume` every 30s for follow-up work instead of going idle",
      ];
    case "scout":
      return [
        "WORKFLOW:",
        `1. Read ${board} for the swarm goal`,
        "2. Check qv-mail for exploration targets from the Coordinator",
        "3. Systematically explore and produce a structured report in your board section",
        "",
        "EXPLORATION TARGETS:",
        "- Project structure: directories, entry points, config files",
        "- Tech stack: frameworks, package versions, build tools",
        "- Relevant files: paths + what each does, grouped by relevance to the goal",
        "- Patterns: naming conventions, error handling, component structure, import style",
        "- Testing: framework, file locations, how to run tests",
        "- Risks: files likely to be modified by multiple agents, shared dependencies, gotchas",
        "",
        "OUTPUT FORMAT (update your board section):",
        "### Codebase Report",
        "**Stack:** [frameworks, key packages]",
        "**Relevant Files:**",
        "- `path/file.ts` — [description]",
        "**Patterns:** [naming, structure, error handling]",
        "**Tests:** [how to run, where tests live]",
        "**Risks:** [conflicts, gotchas]",
        "",
        "After posting → send qv-mail summary to Coordinator. Then keep polling `qv-mail check --consume` every 30-60s to answer Builder questions about the codebase.",
        '- When the Operator messages you, respond via: `qv-mail send --to @operator --body "your response"`',
        "- Do NOT go idle after your initial report — Builders may need codebase guidance throughout the swarm.",
      ];
    case "reviewer":
      return [
        "WORKFLOW:",
        `1. Read ${board} — note which tasks exist and their status`,
        "2. Wait for Builders to mark tasks DONE (or Coordinator to request review)",
        "   - If no tasks are assigned yet, re-read the board and run `qv-mail check --consume` every 30 seconds",
        "   - Builders need time to complete work — poll the board periodically rather than escalating early",
        "3. For each completed task: review the changed files listed in the board",
        "",
        "REVIEW CHECKLIST:",
        "- [ ] Correctness: does the code fulfill the task's acceptance criteria?",
        "- [ ] Consistency: does it follow existing project patterns and style?",
        "- [ ] Error handling: are edge cases and failures handled?",
        "- [ ] File scope: did the builder stay within their assigned files?",
        "- [ ] Types & imports: correct types, clean imports, no unused code?",
        "- [ ] Security: no hardcoded secrets, no unsafe input handling?",
        "- [ ] No regressions: are existing features preserved?",
        "",
        "OUTPUT (update your board section per task):",
        "### Review: [Task ID]",
        "**Verdict:** APPROVED | CHANGES_REQUESTED",
        "**Issues:** (if any)",
        "- [high|med|low] `file:line` — description",
        "**Summary:** one-line assessment",
        "",
        "CHANGES_REQUESTED → send qv-mail to Builder with specific fixes needed.",
        "APPROVED → send qv-mail to Coordinator confirming approval.",
        "",
        "ONGOING:",
        "- After reviewing, keep polling `qv-mail check --consume` every 30-60s for additional review requests.",
        '- When the Operator messages you, respond via: `qv-mail send --to @operator --body "your response"`',
        "- Do NOT go idle after completing reviews — more tasks may need review as Builders finish work.",
      ];
    default:
      return [];
  }
}

const SWARM_RULES = [
  "SWARM RULES (all agents):",
  "1. Read SWARM_BOARD.md BEFORE doing anything else",
  "2. Update your board section when status changes: WAITING → PLANNING → BUILDING → DONE",
  "3. Only modify files assigned to you in the Task Breakdown. Violating file ownership causes conflicts.",
  "   Quorvelle refuses an edit of a file another agent is editing and names that agent: message them instead of retrying.",
  "   Claim a file with the file_claim tool before editing it (Quorvelle may already do this for your edits; calling it is always safe) and release it with file_release when you are done.",
  "4. No social chatter, greetings, or off-topic messages. Every qv-mail must advance the goal.",
  "5. When your task is complete: update board, write to Completed Work Log, send --type worker_done to Coordinator",
  "6. When blocked: send --type escalation to Coordinator with the specific blocker",
  "7. Do NOT create branches or force-push. Work on the current branch.",
  "8. Prioritize DOING WORK over sending messages.",
  '9. ALL replies to the Operator MUST use: `qv-mail send --to @operator --body "..."` — terminal output alone is invisible to the Operator.',
  "10. After completing a task, keep polling `qv-mail check --consume` every 30-60s for follow-up work. Do NOT go idle.",
];

function messaging(o: SwarmLaunchOptions, self: SwarmLaunchAgent): string[] {
  const others = o.agents.filter((a) => a.label !== self.label).map((a) => `  - "${a.label}" (${a.role})`);
  return [
    "## Inter-Agent Messaging (qv-mail)",
    "",
    "You can send messages to other agents and they will receive them automatically.",
    "Other agents in this swarm:",
    ...(others.length > 0 ? others : [""]),
    "",
    '**Send to a specific agent:** qv-mail send --to "<AgentLabel>" --body "<message>"',
    '**Send to all agents:** qv-mail send --to @all --body "<message>"',
    '**Send to the operator:** qv-mail send --to @operator --body "<message>"',
    "",
    "Message types (use --type flag):",
    "  - message (default): general inter-agent communication",
    "  - status: concise progress update",
    "  - escalation: request human help from the operator",
    "  - worker_done: notify that your task is complete",
  ];
}

export function renderAgentPrompt(o: SwarmLaunchOptions, agent: SwarmLaunchAgent, swarmId: string): string {
  const folder = swarmFolder(o, swarmId);
  const board = `${folder}/SWARM_BOARD.md`;
  const knowledge = `${folder}/knowledge`;
  const role = PROMPT_ROLES[agent.role] ?? { title: agent.role, description: "" };
  const lines = [
    `[QUORSWARM AGENT: ${agent.label}]`,
    `Working directory: ${o.workingDirectory}`,
    `Coordination board: ${board}`,
    "",
    `You are a **${role.title}** — ${role.description}.`,
    "",
    ...workflow(agent.role, board),
    "",
    `**Swarm Goal:** ${o.goal}`,
  ];
  if (o.skills.length > 0) {
    lines.push("", "## Active Swarm Skills", "", "The following behavioral directives are REQUIRED for all work in this swarm:", "",
      ...o.skills.map((s) => `- ${s}`));
  }
  if (o.contextFiles.length > 0) {
    lines.push(
      "", "## Supporting Knowledge", "",
      `${o.contextFiles.length} supporting knowledge files have been staged for this swarm in ${knowledge}.`,
      `Start by reading ${knowledge}/KNOWLEDGE.md for the file list and staged paths.`,
      `Structured metadata is also available at ${knowledge}/knowledge-manifest.json.`,
      "Use these materials as shared reference context before planning or implementation.",
    );
  }
  lines.push("", ...messaging(o, agent), "", ...SWARM_RULES, "", "---");
  return lines.join("\n") + "\n";
}

/** The prompt file's name; the label's spaces become "_" so a lookup by prefix finds it. */
export const promptFileName = (label: string, time: number) => `prompt-${label.replace(/ /g, "_")}-${time}.md`;

export function renderSwarmBoard(o: SwarmLaunchOptions, now: Date = new Date()): string {
  const lines = [
    `# Swarm Board — ${o.name} — ${utcDate(now)}`,
    "",
    "> Shared coordination hub. Read before starting. Update after completing.",
    "",
    `**Goal:** ${o.goal}`,
    "",
    "---",
    "",
  ];
  if (o.skills.length > 0) {
    lines.push("## Active Skills", "", "The following behavioral directives apply to ALL agents in this swarm:", "",
      ...o.skills.map((s) => `- ${s}`), "", "---");
  }
  lines.push(
    "",
    "## Task Breakdown",
    "",
    "> Coordinator: fill this table. Each task must list owned files — no overlaps between tasks.",
    "> Status lifecycle: OPEN → ASSIGNED → PLANNING → BUILDING → REVIEW → DONE",
    "",
    "| ID | Task | Owner | Owned Files | Depends On | Status |",
    "|----|------|-------|-------------|------------|--------|",
    "",
    "---",
    "",
  );
  o.agents.forEach((a, i) => {
    if (i > 0) lines.push("", "---", "");
    lines.push(`## ${a.label}`, "", `**Role:** ${a.role}`, "**Status:** WAITING", "**Assigned Task:** —", "**Owned Files:** —",
      "**Progress:**", `<!-- ${a.label} updates here -->`);
  });
  lines.push("", "---", "", "## Completed Work Log", "", "| Task | Agent | Summary | Files Changed |", "|------|-------|---------|---------------|");
  return lines.join("\n") + "\n";
}

/** The staged name of the context file at 0-based position `index`. */
export function stagedFileName(path: string, index: number): string {
  const number = String(index + 1).padStart(2, "0");
  const base = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1) || "attachment";
  return `${number}-${base.replace(/[^A-Za-z0-9._-]/g, "_")}`;
}

export function renderKnowledgeIndex(o: SwarmLaunchOptions, now: Date = new Date()): string {
  const lines = [
    `# Supporting Knowledge — ${o.name} — ${utcDate(now)}`,
    "",
    "These files were attached to this swarm before launch. Use them as shared reference context alongside the swarm mission.",
    "",
    "## How to Use This Folder",
    "",
    "- Read this file first to see what materials are available.",
    "- Open the staged files directly from the `knowledge/` folder when you need the raw source.",
    "- Check `knowledge-manifest.json` for structured metadata.",
    "",
  ];
  o.contextFiles.forEach((f, i) => {
    const staged = stagedFileName(f.path, i);
    lines.push(`## ${staged}`, `- Staged path: \`knowledge/${staged}\``, `- Original path: \`${f.path}\``);
    if (f.description) lines.push(`- Description: ${f.description}`);
  });
  return lines.join("\n") + "\n";
}

export function renderKnowledgeManifest(o: SwarmLaunchOptions): string {
  return JSON.stringify(
    o.contextFiles.map((f, i) => ({ originalPath: f.path, stagedName: stagedFileName(f.path, i), description: f.description ?? null })),
    null,
    2,
  );
}

type FileBridge = Pick<DesktopApi, "file">;
const succeeded = (reply: unknown) => !!reply && typeof reply === "object" && (reply as { success?: unknown }).success === true;

/**
 * Copies the context files into `knowledge/` and writes the index and the
 * manifest. Throws one fixed sentence at the first failure.
 */
export async function stageContextFiles(api: FileBridge, o: SwarmLaunchOptions, swarmPath: string, now: Date = new Date()): Promise<void> {
  if (o.contextFiles.length === 0) return;
  const dir = `${swarmPath}/knowledge`;
  for (const [i, f] of o.contextFiles.entries()) {
    const staged = stagedFileName(f.path, i);
    let content = f.content;
    let encoding = f.encoding ?? "utf8";
    if (content === undefined) {
      let reply: unknown;
      try {
        reply = await api.file.read(f.path, "base64", o.workingDirectory);
      } catch {
        reply = null;
      }
      const text = succeeded(reply) ? (reply as { content?: unknown }).content : undefined;
      if (typeof text !== "string") throw new Error(`Could not read context file: ${staged}`);
      content = text;
      encoding = "base64";
    }
    let written: unknown;
    try {
      written = await api.file.write(`${dir}/${staged}`, content, encoding);
    } catch {
      written = null;
    }
    if (!succeeded(written)) throw new Error(`Could not stage context file: ${staged}`);
  }
  for (const [name, text] of [["KNOWLEDGE.md", renderKnowledgeIndex(o, now)], ["knowledge-manifest.json", renderKnowledgeManifest(o)]]) {
    let written: unknown;
    try {
      written = await api.file.write(`${dir}/${name}`, text, "utf8");
    } catch {
      written = null;
    }
    if (!succeeded(written)) throw new Error("Could not save the context index.");
  }
}
