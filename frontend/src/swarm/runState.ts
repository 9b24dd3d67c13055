// The run view's model: what it knows of the back-end swarm, and each
// agent's output kept for the terminals that show it later.
import { desktopApi } from "../bridge/desktopBridge";
import { exitLine } from "../terminal/terminalTheme";
import { OutputReading, replayStart } from "./outputReading";
import type { AgentStatus, SwarmAgentConfig } from "./swarmModel";

export interface SwarmAvailability {
  available: boolean;
  checking: boolean;
  canRecover: boolean;
  message?: string;
  /** What the back end knows of each agent it started in the swarm, by agent id (with the swarm's state). */
  agents?: ReadonlyMap<string, AgentRunState>;
}

/**
 * What the back end knows of one agent: running, or ended with its exit code (and whether a stop
 * ended it). An agent neither running nor with a code is ending: its end is not reported yet.
 */
export interface AgentRunState {
  running: boolean;
  exitCode?: number;
  stopped?: boolean;
}

/** The `agents` of a `swarm_status` reply, by agent id; entries of another shape are left out. */
function agentRunStates(value: unknown): ReadonlyMap<string, AgentRunState> | undefined {
  if (!Array.isArray(value)) return undefined;
  const out = new Map<string, AgentRunState>();
  for (const item of value as Array<Record<string, unknown> | null>) {
    if (!item || typeof item.id !== "string" || typeof item.running !== "boolean") continue;
    const state: AgentRunState = { running: item.running };
    if (typeof item.exitCode === "number") state.exitCode = item.exitCode;
    if (item.stopped === true) state.stopped = true;
    out.set(item.id, state);
  }
  return out;
}

export const RUN_TEXTS = {
  noSession: "No terminal session is attached to this saved swarm. Set it up again to start new terminals.",
  connecting: "Connecting to terminal session...",
  gone: "This terminal session is no longer available. Set up the saved swarm again to start new terminals.",
  retrying: "Could not connect to the swarm terminal session. Retrying...",
  stopFailed: "Could not stop the swarm. Try again.",
  closeUnavailable: "The terminal connection is unavailable. Try again.",
  closeFailed: "Could not close the agent.",
  noOutput: "No output from this agent.",
  outputDropped: "This agent's earlier output is no longer kept.",
  notStarted: "This agent did not start:",
  stoppedAtClose: "Stopped when Quorvelle closed.",
} as const;

export const NO_SESSION: SwarmAvailability = { available: false, checking: false, canRecover: true, message: RUN_TEXTS.noSession };
export const CONNECTING: SwarmAvailability = { available: false, checking: true, canRecover: false, message: RUN_TEXTS.connecting };

/** One poll of `swarm_status`, read into availability. */
export async function pollAvailability(swarmId: string): Promise<SwarmAvailability> {
  const api = desktopApi();
  if (!api) return { available: false, checking: false, canRecover: false, message: RUN_TEXTS.retrying };
  try {
    const reply = (await api.swarm.status(swarmId)) as
      { success?: unknown; status?: { state?: unknown }; agents?: unknown; error?: unknown } | null;
    const ok = reply?.success === true;
    const state = ok ? reply?.status?.state : undefined;
    const available = ok && (state === "creating" || state === "running");
    const canRecover = (ok && state === "stopped") || (!ok && reply?.error === `Swarm ${swarmId} not found`);
    const out: SwarmAvailability = {
      available,
      checking: false,
      canRecover,
      message: available ? undefined : canRecover ? RUN_TEXTS.gone : RUN_TEXTS.retrying,
    };
    const agents = ok ? agentRunStates(reply?.agents) : undefined;
    if (agents) out.agents = agents;
    return out;
  } catch {
    return { available: false, checking: false, canRecover: false, message: RUN_TEXTS.retrying };
  }
}

export const OUTPUT_LIMIT = 256 * 1024;

/**
 * An agent's recent output as the back end keeps it, and the offset of the agent's output it ends at.
 * `dropped`: the back end let the copy go to make room for other agents' output, so what the agent
 * printed before `data` is no longer kept (the agent did print it). `exitCode`: the agent has ended, and
 * its end was reported with this code.
 */
export interface OutputTail {
  data: string;
  end: number;
  dropped: boolean;
  exitCode?: number;
  /** With `exitCode`: a stop ended the agent, so the code is not its result. */
  stopped?: boolean;
}

/** The line a card's terminal starts with when the agent's earlier output is no longer kept. */
export const droppedLine = (): string => `\x1b[90m[${RUN_TEXTS.outputDropped}]\x1b[0m\r\n`;

/**
 * What an agent's card says while it shows no terminal (its swarm no longer runs, and none of its
 * output is kept), one sentence per line. Output is kept only while the program runs: after a
 * restart an agent that printed says its output is no longer kept, and only an agent known to have
 * printed nothing says so (a record launched before agents were marked never says it).
 */
export function cardNotice(agent: Pick<SwarmAgentConfig, "status" | "stoppedAtClose" | "printed" | "startError">): string[] {
  if (agent.startError !== undefined) return [notStartedLine(agent.startError)];
  if (agent.status === "stopped" && agent.stoppedAtClose)
    return agent.printed === true ? [RUN_TEXTS.stoppedAtClose, RUN_TEXTS.outputDropped] : [RUN_TEXTS.stoppedAtClose];
  return [agent.printed === false ? RUN_TEXTS.noOutput : RUN_TEXTS.outputDropped];
}

/** The states in which an agent no longer runs. */
const ENDED = new Set<AgentStatus>(["done", "error", "stopped"]);

/** Whether an agent in `status` no longer runs. */
export const hasEnded = (status: AgentStatus): boolean => ENDED.has(status);

/**
 * The state a card shows for an agent in `status`, whose terminal is `behind` the output the page
 * holds for it (or fetches), having shown `before` last. A state such as Done says the agent ended:
 * it waits until the terminal shows what the agent printed before it ended, and meanwhile the card
 * shows the state it showed before (the agent at work), or none (after the page loaded again).
 * Stopped is the exception once the terminal `showsOutput` (it has drawn some of the agent's output):
 * a stop cuts the agent off wherever it was, so the state follows the stop at once while the rest
 * of what the agent printed is drawn. A flooding agent stopped leaves its terminal up to a few
 * hundred KiB to parse, which on a busy machine took seconds.
 */
export function cardStatus(status: AgentStatus, behind: boolean, before: AgentStatus | undefined, showsOutput = false): AgentStatus | null {
  if (!behind || !ENDED.has(status) || (status === "stopped" && showsOutput)) return status;
  return before !== undefined && !ENDED.has(before) ? before : null;
}

/** The state an agent's first output gives it, by role. */
export const FIRST_OUTPUT_STATUS: Readonly<Record<string, AgentStatus>> = {
  coordinator: "planning", scout: "planning", builder: "building", reviewer: "reviewing",
};

/**
 * The state an agent in `status` takes from what the back end knows of it (`known`), or null when
 * it keeps its own. An agent that runs is at work once started, printed or not: one still Waiting
 * takes its role's state. An agent whose end was reported and that the page still shows at work
 * (its end came while the page was away) is Done for code 0, Error for another, Stopped when a stop
 * ended it. A state that says the agent ended is never taken back by an answer that says it runs:
 * that answer may have been given before the end the page already heard of.
 */
export function settledStatus(agent: Pick<SwarmAgentConfig, "role" | "status">, known: AgentRunState): AgentStatus | null {
  if (known.running) return agent.status === "waiting" ? FIRST_OUTPUT_STATUS[agent.role] ?? null : null;
  if (known.exitCode === undefined || ENDED.has(agent.status)) return null;
  if (known.stopped) return "stopped";
  return known.exitCode === 0 ? "done" : "error";
}

/** What the card of an agent that did not start says instead of a terminal: why. */
export const notStartedLine = (reason: string): string => `${RUN_TEXTS.notStarted} ${reason}`;

/** The back end's copy of the agent's recent output; null when it has none (or could not be asked). */
export async function fetchOutputTail(swarmId: string, agentId: string): Promise<OutputTail | null> {
  const api = desktopApi();
  if (!api) return null;
  try {
    const reply = (await api.swarm.agentOutput(swarmId, agentId)) as
      { success?: unknown; data?: unknown; end?: unknown; dropped?: unknown; exitCode?: unknown; stopped?: unknown } | null;
    if (reply?.success !== true || typeof reply.data !== "string" || typeof reply.end !== "number") return null;
    const tail: OutputTail = { data: reply.data, end: reply.end, dropped: reply.dropped === true };
    if (typeof reply.exitCode === "number") {
      tail.exitCode = reply.exitCode;
      if (reply.stopped === true) tail.stopped = true;
    }
    return tail;
  } catch {
    return null;
  }
}

/** Told of output: `earlier` when it is output from before this page's time, written again. */
export type OutputListener = (data: string, earlier: boolean) => void;

/**
 * Each agent's output as one text, the oldest dropped past 256 Ki characters;
 * listeners per agent. Chunks are kept as they come, and whole chunks are
 * dropped from the front once the rest still holds the limit, so a flood
 * costs no copy per chunk and no periodic joining of the kept text (which,
 * for a dozen agents printing at once, stalled the page for tens of ms at a
 * time). The text is joined only when asked for. What is dropped is read
 * (see OutputReading), so that the text asked for starts where a fresh
 * terminal reads what the agent's terminal read.
 *
 * It also knows how far each card's terminal shows the agent's output: the
 * chunks kept are counted, the terminal says how many it has drawn, and a card
 * asks whether its terminal is behind before it shows a state such as Done.
 * Subscribers are told when a fetch of earlier output ends and when a
 * terminal asked about catches up.
 */
export class AgentOutputBuffer {
  /** Per agent: the chunks kept from `head` on, their length, and the reading of what was dropped before them. */
  private readonly chunks = new Map<string, { parts: string[]; head: number; length: number; before: OutputReading }>();
  private readonly listeners = new Map<string, Set<OutputListener>>();
  /** Agents whose earlier output is being fetched, with the output and exits that came meanwhile. */
  private readonly restoring = new Map<string, Array<{ data: string; end: number | undefined } | { exitCode: number | null }>>();
  /** Per agent: chunks kept in all, and how many of them its terminal has drawn. */
  private readonly progress = new Map<string, { kept: number; drawn: number }>();
  /** Agents found behind by `behind`: their catching up is told to the subscribers. */
  private readonly awaited = new Set<string>();
  private readonly subscribers = new Set<() => void>();
  /** Agents whose end the buffer holds (its exit line): they print no more. */
  private readonly exited = new Set<string>();
  private changes = 0;

  /** `fetchesDue`: the view is about to fetch the agents' earlier output; until it has started, every agent is behind. */
  constructor(private fetchesDue = false) {}

  /** The fetches of earlier output the view meant to start have started (or none will). */
  fetchesStarted(): void {
    if (!this.fetchesDue) return;
    this.fetchesDue = false;
    this.changed();
  }

  /** Keeps `data`; `end`, when known, is the offset of the agent's output it ends at. */
  append(agentId: string, data: string, end?: number): void {
    const held = this.restoring.get(agentId);
    if (held) {
      held.push({ data, end });
      return;
    }
    this.exited.delete(agentId);
    this.keep(agentId, data);
    for (const l of this.listeners.get(agentId) ?? []) l(data, false);
  }

  /** Keeps the line that says the agent ended, with its exit code. */
  exit(agentId: string, exitCode: number | null): void {
    const held = this.restoring.get(agentId);
    if (held) held.push({ exitCode });
    else {
      this.append(agentId, exitLine(exitCode));
      this.exited.add(agentId);
    }
  }

  /**
   * Whether the agent has ended as far as its output tells (its last output is its exit line, live
   * or in the back end's copy): known as soon as the copy is in, before the record's state follows.
   */
  ended(agentId: string): boolean {
    return this.exited.has(agentId);
  }

  /**
   * Takes the agent's earlier output from `fetch` (the back end's copy) when none is kept here, as
   * after the page loaded again. Output that comes meanwhile waits: what the fetched copy already
   * holds (its end offset at most the copy's) is dropped, the rest follows the copy. Listeners get
   * the copy as earlier output, then the rest as it came. A copy the back end let go starts with a
   * line that says so, so the card never reads as if the agent had printed nothing; a copy of an
   * agent that ended ends with its exit line, as the card did before the reload, and an exit that
   * came meanwhile is not shown twice.
   */
  restore(agentId: string, fetch: () => Promise<OutputTail | null>): void {
    if (this.has(agentId) || this.restoring.has(agentId)) return;
    const held: Array<{ data: string; end: number | undefined } | { exitCode: number | null }> = [];
    this.restoring.set(agentId, held);
    const done = (tail: OutputTail | null) => {
      if (this.restoring.get(agentId) !== held) return;
      this.restoring.delete(agentId);
      const ended = tail?.exitCode !== undefined ? exitLine(tail.exitCode) : "";
      let exitShown = ended !== "";
      const earlier = tail ? (tail.dropped ? droppedLine() : "") + tail.data + ended : "";
      if (exitShown) this.exited.add(agentId);
      if (earlier !== "") {
        this.keep(agentId, earlier);
        for (const l of this.listeners.get(agentId) ?? []) l(earlier, true);
      }
      for (const item of held) {
        if ("exitCode" in item) {
          if (!exitShown) this.append(agentId, exitLine(item.exitCode));
          exitShown = true;
          this.exited.add(agentId);
        } else if (!tail || item.end === undefined || item.end > tail.end) {
          this.append(agentId, item.data);
          exitShown = false;
        }
      }
      this.changed();
    };
    fetch().then(done, () => done(null));
  }

  private keep(agentId: string, data: string): void {
    if (data === "") return;
    const p = this.progress.get(agentId);
    if (p) p.kept++;
    else this.progress.set(agentId, { kept: 1, drawn: 0 });
    let entry = this.chunks.get(agentId);
    if (!entry) this.chunks.set(agentId, (entry = { parts: [], head: 0, length: 0, before: new OutputReading() }));
    entry.parts.push(data);
    entry.length += data.length;
    // Drop the oldest chunks the limit no longer needs; the array is compacted now and then.
    while (entry.length - entry.parts[entry.head].length >= OUTPUT_LIMIT) {
      const dropped = entry.parts[entry.head++];
      entry.before.read(dropped);
      entry.length -= dropped.length;
    }
    if (entry.head > 64 && entry.head * 2 > entry.parts.length) {
      entry.parts = entry.parts.slice(entry.head);
      entry.head = 0;
    }
  }

  /** Whether the agent's earlier output is still on its way (or its fetch is about to start). */
  pending(agentId: string): boolean {
    return this.fetchesDue || this.restoring.has(agentId);
  }

  /** Whether any output of the agent is kept. */
  has(agentId: string): boolean {
    return (this.chunks.get(agentId)?.length ?? 0) > 0;
  }

  /**
   * The agent's output kept, to be written into a fresh terminal: from where the agent's terminal,
   * reading all of its output, was between two sequences and characters (see replayStart).
   */
  get(agentId: string): string {
    const entry = this.chunks.get(agentId);
    if (!entry) return "";
    let text = entry.parts.length - entry.head === 1 ? entry.parts[entry.head] : entry.parts.slice(entry.head).join("");
    if (text.length > OUTPUT_LIMIT) {
      entry.before.read(text.slice(0, text.length - OUTPUT_LIMIT));
      text = text.slice(text.length - OUTPUT_LIMIT);
    }
    entry.parts = text === "" ? [] : [text];
    entry.head = 0;
    entry.length = text.length;
    return replayStart(text, entry.before);
  }

  /** Chunks of the agent's output kept in all (a terminal given `get` and every chunk since has them all). */
  count(agentId: string): number {
    return this.progress.get(agentId)?.kept ?? 0;
  }

  /** The agent's terminal has drawn the first `count` chunks of its output. */
  shown(agentId: string, count: number): void {
    const p = this.progress.get(agentId);
    if (!p || count <= p.drawn) return;
    p.drawn = Math.min(count, p.kept);
    if (p.drawn === p.kept && !this.restoring.has(agentId) && this.awaited.delete(agentId)) this.changed();
  }

  /**
   * Whether the page holds output of the agent (or is fetching it) that no terminal has drawn yet:
   * a card whose terminal is behind shows no state such as Done over it. Once an agent found
   * behind catches up, the subscribers are told.
   */
  behind(agentId: string): boolean {
    const p = this.progress.get(agentId);
    const behind = this.fetchesDue || this.restoring.has(agentId) || (p !== undefined && p.drawn < p.kept);
    if (behind) this.awaited.add(agentId);
    return behind;
  }

  /**
   * Whether the agent's terminal shows some of its output: it has drawn some of what the page holds,
   * and no earlier output of the agent is still on its way.
   */
  showsOutput(agentId: string): boolean {
    const p = this.progress.get(agentId);
    return !this.fetchesDue && !this.restoring.has(agentId) && p !== undefined && p.drawn > 0;
  }

  /** Tells `listener` of a fetch that ended and of an agent found behind that caught up. */
  subscribe(listener: () => void): () => void {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  }

  /** Grows with every change told to the subscribers. */
  get version(): number {
    return this.changes;
  }

  private changed(): void {
    this.changes++;
    for (const s of this.subscribers) s();
  }

  listen(agentId: string, listener: OutputListener): () => void {
    let set = this.listeners.get(agentId);
    if (!set) this.listeners.set(agentId, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }
}

/** "{m}m {ss}s" below an hour, "{h}h {mm}m" from an hour on. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}h ${String(m).padStart(2, "0")}m` : `${m}m ${String(s).padStart(2, "0")}s`;
}

export interface MailMessage {
  id?: unknown;
  from?: unknown;
  to?: unknown;
  body?: unknown;
  type?: unknown;
  timestamp?: unknown;
  /** The operator's sent records only: the labels reached, and how ("mail" or "terminal"). */
  recipients?: unknown;
  via?: unknown;
  filename: string;
}

/** A label usable as a mailbox folder name. */
export const safeMailName = (name: string) => name !== "" && !name.includes("..") && !name.includes("/") && !name.includes("\\");

/** A mail id: the time in milliseconds, "-", 8 random lowercase hexadecimal digits. */
export function mailId(now = Date.now()): string {
  const b = crypto.getRandomValues(new Uint8Array(4));
  return `${now}-${Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("")}`;
}
