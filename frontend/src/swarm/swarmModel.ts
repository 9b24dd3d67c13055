// The swarm's building blocks: roles, team presets, the CLI catalogue and
// the skills, the configuration the wizard edits, and the label rule.
import type { IconName } from "../components/Icon";

export type SwarmRole = "coordinator" | "builder" | "scout" | "reviewer";

export interface RoleInfo {
  id: SwarmRole;
  label: string;
  icon: IconName;
  colour: string;
  description: string;
}

export const ROLES: readonly RoleInfo[] = [
  { id: "coordinator", label: "Coordinator", icon: "crown", colour: "--qv-role-coordinator", description: "Plans the work and directs the other agents" },
  { id: "builder", label: "Builder", icon: "wrench", colour: "--qv-role-builder", description: "Implements features and writes code" },
  { id: "scout", label: "Scout", icon: "compass", colour: "--qv-role-scout", description: "Explores the codebase and gathers context" },
  { id: "reviewer", label: "Reviewer", icon: "shieldCheck", colour: "--qv-role-reviewer", description: "Reviews changes for quality and correctness" },
];

export const ROLE_IDS: readonly SwarmRole[] = ROLES.map((r) => r.id);

export function roleInfo(role: string): RoleInfo | undefined {
  return ROLES.find((r) => r.id === role);
}

/** Icon and colour token of a role value; the operator has its own, anything unknown the generic agent. */
export function roleLook(role: string): { icon: IconName; colour: string } {
  if (role === "operator") return { icon: "user", colour: "--qv-role-operator" };
  const info = roleInfo(role);
  return info ? { icon: info.icon, colour: info.colour } : { icon: "bot", colour: "--qv-text-muted" };
}

export interface TeamPreset {
  label: string;
  size: number;
  counts: Record<SwarmRole, number>;
}

export const PRESETS: readonly TeamPreset[] = [
  { label: "RECON", size: 3, counts: { coordinator: 1, builder: 2, scout: 0, reviewer: 0 } },
  { label: "SQUAD", size: 5, counts: { coordinator: 1, builder: 3, scout: 0, reviewer: 1 } },
  { label: "CREW", size: 8, counts: { coordinator: 1, builder: 4, scout: 1, reviewer: 2 } },
  { label: "FULL SWARM", size: 12, counts: { coordinator: 2, builder: 6, scout: 2, reviewer: 2 } },
];

export type CliKey = "claude" | "codex" | "gemini" | "opencode" | "cursor" | "droid" | "copilot" | "aider" | "custom";

export const CLI_CATALOGUE: ReadonlyArray<{ key: CliKey; label: string; startable: boolean }> = [
  { key: "claude", label: "Claude Code", startable: true },
  { key: "codex", label: "Codex CLI", startable: true },
  { key: "gemini", label: "Gemini CLI", startable: true },
  { key: "opencode", label: "OpenCode", startable: true },
  { key: "cursor", label: "Cursor", startable: true },
  { key: "droid", label: "Droid", startable: true },
  { key: "copilot", label: "Copilot CLI", startable: true },
  { key: "aider", label: "Aider", startable: false },
  { key: "custom", label: "Custom", startable: false },
];

export const STARTABLE_CLIS = CLI_CATALOGUE.filter((c) => c.startable);

export function cliLabel(key: string): string {
  return CLI_CATALOGUE.find((c) => c.key === key)?.label ?? key;
}

/**
 * The CLI an agent actually runs: the back end starts anything it does not
 * know as `claude`, so the page shows and sends it as `claude` too.
 */
export function effectiveCli(key: string): CliKey {
  return STARTABLE_CLIS.some((c) => c.key === key) ? (key as CliKey) : "claude";
}

export interface SwarmSkill {
  id: string;
  name: string;
  description: string;
  category: string;
  enabled: boolean;
}

export const SKILLS: readonly SwarmSkill[] = [
  { id: "incremental-commits", name: "Incremental Commits", description: "Make small, atomic git commits after each meaningful change.", category: "workflow", enabled: true },
  { id: "test-driven", name: "Test-Driven", description: "Write failing tests first, then implement minimum code to pass.", category: "testing", enabled: true },
  { id: "documentation", name: "Documentation", description: "Document all public functions, interfaces, and complex logic with JSDoc/TSDoc.", category: "documentation", enabled: true },
  { id: "dry-principle", name: "DRY Principle", description: "Eliminate code duplication. Extract shared logic into reusable utilities.", category: "quality", enabled: true },
  { id: "code-review", name: "Code Review", description: "Self-review changes for bugs, security issues, and edge cases before finalizing.", category: "quality", enabled: true },
  { id: "security-audit", name: "Security Audit", description: "Continuously audit for vulnerabilities: validate inputs, prevent injection attacks.", category: "security", enabled: false },
  { id: "accessibility", name: "Accessibility", description: "Ensure UI changes meet WCAG 2.1 AA: semantic HTML, ARIA labels, keyboard nav.", category: "quality", enabled: false },
  { id: "keep-ci-green", name: "Keep CI Green", description: "Run linter, type checker, and test suite after every change.", category: "testing", enabled: true },
  { id: "performance", name: "Performance", description: "Minimize re-renders, avoid N+1 queries, lazy-load where possible.", category: "performance", enabled: false },
  { id: "monorepo-aware", name: "Monorepo Aware", description: "Respect package boundaries. Check for cross-package impacts.", category: "workflow", enabled: false },
  { id: "refactor-only", name: "Refactor Only", description: "Restructure code without changing external behavior.", category: "workflow", enabled: false },
  { id: "migration-safe", name: "Migration Safe", description: "Include both up and down migrations. Use additive-only schema changes.", category: "quality", enabled: false },
];

/** The text an enabled skill reaches the agents as. */
export const skillText = (s: Pick<SwarmSkill, "name" | "description">) => `${s.name}: ${s.description}`;

export type AgentStatus = "idle" | "waiting" | "planning" | "building" | "reviewing" | "done" | "error" | "stopped";
export type Indicator = "idle" | "running" | "success" | "error";

export const AGENT_STATUS: Record<AgentStatus, { label: string; indicator: Indicator }> = {
  idle: { label: "Idle", indicator: "idle" },
  waiting: { label: "Waiting", indicator: "idle" },
  planning: { label: "Planning", indicator: "running" },
  building: { label: "Building", indicator: "running" },
  reviewing: { label: "Reviewing", indicator: "running" },
  done: { label: "Done", indicator: "success" },
  error: { label: "Error", indicator: "error" },
  // Ended by a stop (the user's Stop, the program's close): not a failure of the agent.
  stopped: { label: "Stopped", indicator: "idle" },
};

export function statusLabel(status: string): string {
  return AGENT_STATUS[status as AgentStatus]?.label ?? status;
}

export interface SwarmAgentConfig {
  id: string;
  label: string;
  role: SwarmRole;
  cliType: CliKey;
  status: AgentStatus;
  /** Set with status "stopped" when the program's close ended the agent. */
  stoppedAtClose?: boolean;
  /** Set with status "error" when the launch could not start the agent: why ("opencode is not installed"). */
  startError?: string;
  /**
   * Whether the agent printed anything: false from its launch until its first output. Its output is
   * kept only while the program runs; this mark outlives a restart, so a card can still tell an
   * agent that printed from one that did not.
   */
  printed?: boolean;
  terminalId?: string;
  lastActivity?: number;
  currentTaskId?: string;
}

export interface SwarmContextFile {
  path: string;
  size: number;
  addedAt: number;
  description?: string;
  type?: string;
  content?: string;
  encoding?: string;
}

export interface SwarmConfig {
  name: string;
  directory: string;
  mission: string;
  agents: SwarmAgentConfig[];
  skills: SwarmSkill[];
  contextFiles: SwarmContextFile[];
}

/** The label rule: agents relabelled in roster order, n counting each role from 1; statuses back to idle. */
export function relabel(agents: readonly SwarmAgentConfig[]): SwarmAgentConfig[] {
  const seen = new Map<string, number>();
  return agents.map((a) => {
    const n = (seen.get(a.role) ?? 0) + 1;
    seen.set(a.role, n);
    const label = `${roleInfo(a.role)?.label ?? a.role} ${n}`;
    return { id: a.id, role: a.role, cliType: a.cliType, label, status: "idle" };
  });
}

/** A roster-editor id: "agent-", the time, "-", 7 random base-36 characters. */
export function newAgentId(now = Date.now()): string {
  const bytes = crypto.getRandomValues(new Uint8Array(7));
  return `agent-${now}-${Array.from(bytes, (b) => (b % 36).toString(36)).join("")}`;
}

/** The agents of a preset, role by role, all `claude`, labelled; `makeId` names each. */
export function presetAgents(
  preset: TeamPreset,
  makeId: (role: SwarmRole, n: number) => string,
): SwarmAgentConfig[] {
  const out: SwarmAgentConfig[] = [];
  for (const role of ROLE_IDS) {
    for (let n = 1; n <= preset.counts[role]; n++)
      out.push({ id: makeId(role, n), label: "", role, cliType: "claude", status: "idle" });
  }
  return relabel(out);
}

export const FULL_SWARM = PRESETS[3];

/** A new default configuration: a Full Swarm of `claude` agents with the default skills. */
export function defaultSwarmConfig(): SwarmConfig {
  const now = Date.now();
  return {
    name: "",
    directory: "",
    mission: "",
    agents: presetAgents(FULL_SWARM, (role, n) => `${role}-${n}-${now}`),
    skills: SKILLS.map((s) => ({ ...s })),
    contextFiles: [],
  };
}

/**
 * A configuration prepared elsewhere (a project loader, a saved session) as a
 * full configuration: fields of the wrong shape or missing take the defaults.
 */
export function swarmConfigFrom(value: unknown): SwarmConfig {
  const out = defaultSwarmConfig();
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  const v = value as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === "string" ? x : undefined);
  out.name = text(v.name) ?? out.name;
  out.directory = text(v.directory) ?? text(v.folder) ?? out.directory;
  out.mission = text(v.mission) ?? out.mission;
  if (Array.isArray(v.agents)) out.agents = v.agents as SwarmAgentConfig[];
  if (Array.isArray(v.skills)) out.skills = v.skills as SwarmConfig["skills"];
  if (Array.isArray(v.contextFiles)) out.contextFiles = v.contextFiles as SwarmContextFile[];
  return out;
}

/** The back end's id of a roster agent: swarm id, "--", label with spaces as "_". */
export const agentBackendId = (swarmId: string, label: string) => `${swarmId}--${label.replace(/ /g, "_")}`;
