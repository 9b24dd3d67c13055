// The wizard's agent fleet: how many canvas terminals each agent or custom
// command gets, and the bindings made from that at launch.
import type { AgentBinding, CanvasTerminal } from "./canvasStore";

export interface CanvasAgent {
  id: string;
  name: string;
  command: string;
  shownAtFirst: boolean;
}

export const CANVAS_AGENTS: readonly CanvasAgent[] = [
  { id: "claude", name: "Claude", command: "claude --dangerously-skip-permissions", shownAtFirst: true },
  { id: "codex", name: "Codex", command: "codex", shownAtFirst: true },
  { id: "gemini", name: "Gemini", command: "gemini", shownAtFirst: true },
  { id: "opencode", name: "OpenCode", command: "opencode", shownAtFirst: true },
  { id: "cursor", name: "Cursor", command: "cursor-agent", shownAtFirst: true },
  { id: "droid", name: "Droid", command: "droid", shownAtFirst: false },
  { id: "copilot", name: "Copilot", command: "copilot", shownAtFirst: false },
];

export const TERMINAL_COUNTS = [1, 2, 3, 4, 5, 6, 8, 10, 12] as const;
export const DEFAULT_TERMINAL_COUNT = 4;

export interface CustomCommand {
  id: string;
  command: string;
  count: number;
}

/**
 * The fleet: agent counts keyed by agent id, in the order the agents were
 * first given a count (a Map keeps that order), and the custom commands.
 */
export interface Fleet {
  counts: ReadonlyMap<string, number>;
  custom: readonly CustomCommand[];
}

export const EMPTY_FLEET: Fleet = { counts: new Map(), custom: [] };

export const shownAgents = (showAll: boolean): CanvasAgent[] => CANVAS_AGENTS.filter((a) => showAll || a.shownAtFirst);

export function assigned(fleet: Fleet): number {
  let sum = 0;
  for (const n of fleet.counts.values()) sum += n;
  for (const c of fleet.custom) sum += c.count;
  return sum;
}

export const remaining = (fleet: Fleet, count: number): number => count - assigned(fleet);

const withCount = (fleet: Fleet, id: string, n: number): Fleet => {
  const counts = new Map(fleet.counts);
  if (n <= 0) counts.delete(id);
  else counts.set(id, n);
  return { ...fleet, counts };
};

const agentCount = (fleet: Fleet, id: string): number => fleet.counts.get(id) ?? 0;

/** Plus: one more, while a terminal remains. */
export function increase(fleet: Fleet, id: string, count: number): Fleet {
  return remaining(fleet, count) > 0 ? withCount(fleet, id, agentCount(fleet, id) + 1) : fleet;
}

/** Minus: one less; at 0 the agent leaves the counts. */
export function decrease(fleet: Fleet, id: string): Fleet {
  const n = agentCount(fleet, id);
  return n > 0 ? withCount(fleet, id, n - 1) : fleet;
}

/** The checkbox: one less when the agent has one, else one more. */
export function toggleAgent(fleet: Fleet, id: string): Fleet {
  return agentCount(fleet, id) > 0 ? withCount(fleet, id, agentCount(fleet, id) - 1) : withCount(fleet, id, 1);
}

/** "All": every remaining terminal to this agent. */
export function giveAll(fleet: Fleet, id: string, count: number): Fleet {
  const left = remaining(fleet, count);
  return left > 0 ? withCount(fleet, id, agentCount(fleet, id) + left) : fleet;
}

/** floor(count / n) each, and one more to the first count mod n. */
function spread(ids: readonly string[], count: number): Map<string, number> {
  const counts = new Map<string, number>();
  const base = Math.floor(count / ids.length);
  const extra = count % ids.length;
  ids.forEach((id, i) => {
    const n = base + (i < extra ? 1 : 0);
    if (n > 0) counts.set(id, n);
  });
  return counts;
}

/** "Select all": the count spread over the shown agents; custom counts cleared. */
export function selectAll(fleet: Fleet, agents: readonly CanvasAgent[], count: number): Fleet {
  return { counts: spread(agents.map((a) => a.id), count), custom: clearCustom(fleet.custom) };
}

/** "1 each": one to each shown agent in table order until the count is used up; custom counts cleared. */
export function oneEach(fleet: Fleet, agents: readonly CanvasAgent[], count: number): Fleet {
  const counts = new Map<string, number>();
  for (const a of agents.slice(0, Math.max(0, count))) counts.set(a.id, 1);
  return { counts, custom: clearCustom(fleet.custom) };
}

/** "Fill evenly": the count spread over the agents that have one, in their count order. */
export function fillEvenly(fleet: Fleet, count: number): Fleet {
  const ids = [...fleet.counts.entries()].filter(([, n]) => n > 0).map(([id]) => id);
  if (ids.length === 0) return fleet;
  return { counts: spread(ids, count), custom: clearCustom(fleet.custom) };
}

const clearCustom = (custom: readonly CustomCommand[]): CustomCommand[] => custom.map((c) => ({ ...c, count: 0 }));

/** Adds a custom command row unless the text is blank. */
export function addCustom(fleet: Fleet, text: string, now: number): Fleet {
  const command = text.trim();
  if (command === "") return fleet;
  return { ...fleet, custom: [...fleet.custom, { id: `custom-${now}`, command, count: 0 }] };
}

const mapCustom = (fleet: Fleet, id: string, change: (c: CustomCommand) => CustomCommand): Fleet => ({
  ...fleet,
  custom: fleet.custom.map((c) => (c.id === id ? change(c) : c)),
});

export const increaseCustom = (fleet: Fleet, id: string, count: number): Fleet =>
  remaining(fleet, count) > 0 ? mapCustom(fleet, id, (c) => ({ ...c, count: c.count + 1 })) : fleet;

export const decreaseCustom = (fleet: Fleet, id: string): Fleet => mapCustom(fleet, id, (c) => ({ ...c, count: Math.max(0, c.count - 1) }));

export function giveAllCustom(fleet: Fleet, id: string, count: number): Fleet {
  const left = remaining(fleet, count);
  return left > 0 ? mapCustom(fleet, id, (c) => ({ ...c, count: c.count + left })) : fleet;
}

/** Whether an agent with a count above 0 starts with permission prompts skipped. */
export function skipsPermissions(fleet: Fleet): boolean {
  const flag = "--dangerously-skip-permissions";
  for (const [id, n] of fleet.counts)
    if (n > 0 && CANVAS_AGENTS.find((a) => a.id === id)?.command.includes(flag)) return true;
  return fleet.custom.some((c) => c.count > 0 && c.command.includes(flag));
}

/**
 * The bindings of a launch, in terminal order: first the agents in the order
 * they were first given a count, then the custom commands; binding stops
 * when the terminals run out.
 */
export function launchBindings(fleet: Fleet, terminals: readonly Pick<CanvasTerminal, "id">[]): AgentBinding[] {
  const wanted: Array<{ agentId: string; command: string }> = [];
  for (const [id, n] of fleet.counts) {
    const agent = CANVAS_AGENTS.find((a) => a.id === id);
    if (!agent) continue;
    for (let i = 0; i < n; i++) wanted.push({ agentId: id, command: agent.command });
  }
  for (const c of fleet.custom) for (let i = 0; i < c.count; i++) wanted.push({ agentId: c.id, command: c.command });
  return terminals.slice(0, wanted.length).map((t, i) => ({ terminalId: t.id, ...wanted[i] }));
}
