// The run view of a launched swarm: agents' terminals, the map, the mail
// chat, a command bar into the terminals, and the swarm's controls.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { usePageActive } from "../components/keepAlive";
import { useAuthStore } from "../stores/authStore";
import { useUiStore } from "../stores/uiStore";
import { lastSegment } from "../stores/folders";
import { loadTerminalFont, terminalFontSettled } from "../terminal/terminalFont";
import { AgentTerminal } from "./AgentTerminal";
import { recordOperatorMessage, SwarmChatPanel } from "./SwarmChatPanel";
import { SwarmMap } from "./SwarmMap";
import { OpenQueue } from "./openQueue";
import { OutputPump } from "./outputPump";
import { RedrawGate } from "./redrawGate";
import { markAgentPrinted } from "./printedMarks";
import {
  AgentOutputBuffer, cardNotice, cardStatus, CONNECTING, fetchOutputTail, FIRST_OUTPUT_STATUS, formatElapsed, hasEnded, mailId, NO_SESSION,
  pollAvailability, RUN_TEXTS, settledStatus, type AgentRunState, type SwarmAvailability,
} from "./runState";
import {
  AGENT_STATUS, agentBackendId, defaultSwarmConfig, roleLook, statusLabel, type AgentStatus, type SwarmConfig,
} from "./swarmModel";
import { useSwarmStore } from "./swarmStore";

export const AVAILABILITY_POLL_MS = 2000;
type View = "terminals" | "chat" | "bubblemap";

interface ActivityEvent {
  id: string;
  timestamp: number;
  agentLabel: string;
  agentRole: string;
  action: string;
}

const LIVE = new Set<string>(["building", "reviewing", "planning", "idle"]);

/** Gives the roster agent `clientId` the state that what the back end knows of it calls for, if any. */
function settleAgent(clientId: string, known: AgentRunState): void {
  const store = useSwarmStore.getState();
  const agent = store.swarm?.config.agents.find((a) => a.id === clientId);
  const status = agent && agent.startError === undefined ? settledStatus(agent, known) : null;
  if (status) store.updateAgentStatus(clientId, status);
}

/** Availability of the back-end swarm, polled every 2 s after the previous poll ended. */
function useAvailability(swarmId: string | null, onGone: () => void): SwarmAvailability {
  const [state, setState] = useState<SwarmAvailability>(swarmId ? CONNECTING : NO_SESSION);
  const gone = useRef(onGone);
  gone.current = onGone;
  useEffect(() => {
    if (!swarmId) {
      setState(NO_SESSION);
      return;
    }
    setState(CONNECTING);
    let live = true;
    let timer = 0;
    const pass = async () => {
      const next = await pollAvailability(swarmId);
      if (!live) return;
      setState(next);
      if (next.canRecover) gone.current();
      timer = window.setTimeout(() => void pass(), AVAILABILITY_POLL_MS);
    };
    void pass();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [swarmId]);
  return state;
}

/**
 * Whether the page has the font the agents' terminals draw with. A terminal opened before its font
 * is in measures its cell with another font and must measure again once the font comes, which for a
 * dozen terminals after a reload held the page for seconds: running agents' terminals open once the
 * font is in (the page asks for it as it starts), or once it failed to come.
 */
function useTerminalFont(): boolean {
  const [ready, setReady] = useState(terminalFontSettled);
  useEffect(() => {
    if (ready) return;
    let live = true;
    void loadTerminalFont().then(() => {
      if (live) setReady(true);
    });
    return () => {
      live = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return ready;
}

interface RunViewProps {
  launchRunning: boolean;
  launchError: string | null;
  clearLaunchError: () => void;
  sidebarShown: boolean;
  onToggleSidebar: () => void;
}

export function SwarmRunView({ launchRunning, launchError, clearLaunchError, sidebarShown, onToggleSidebar }: RunViewProps) {
  const record = useSwarmStore((s) => s.swarm);
  const swarmId = useSwarmStore((s) => s.swarmSessionId);
  const swarmPath = useSwarmStore((s) => s.swarmPath);
  const userName = useAuthStore((s) => s.user?.name);
  const [view, setView] = useState<View>("terminals");
  const [focused, setFocused] = useState<string | null>(null);
  const [maximised, setMaximised] = useState<string | null>(null);
  const pageActive = usePageActive();
  // Escape with the focus nowhere (on the page's body) restores the maximised card, as Escape inside it does.
  useEffect(() => {
    if (!pageActive || maximised === null || view !== "terminals") return;
    const onKeyDown = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (document.activeElement !== null && document.activeElement !== document.body) return;
      setMaximised(null);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [pageActive, maximised, view]);
  const [stopError, setStopError] = useState<string | null>(null);
  const [closing, setClosing] = useState(false);
  const [activityOpen, setActivityOpen] = useState(false);
  const [events, setEvents] = useState<ActivityEvent[]>([]);
  const [unread, setUnread] = useState(0);
  const [operatorMessage, setOperatorMessage] = useState<string | null>(null);
  // Operator messages typed into the terminals and recorded for the chat, which then reads them at once.
  const [recorded, setRecorded] = useState(0);
  const launching = useRef(launchRunning);
  launching.current = launchRunning;
  // Set from the user's Stop on: the agents' exits that follow are the stop's, not failures.
  const stopping = useRef(false);
  // A view that comes up for a swarm it did not launch fetches the agents' earlier output (below).
  const buffer = useMemo(() => new AgentOutputBuffer(!launching.current), [swarmId]); // eslint-disable-line react-hooks/exhaustive-deps
  const pump = useMemo(() => new OutputPump(), []);
  const gate = useMemo(() => new RedrawGate(), []);
  const opener = useMemo(() => new OpenQueue(() => pump.busy), [pump]);
  // The swarm this view launched: its agents print from their start, before the swarm's first check
  // answers, and their cards take that output (and answer their queries) from the start.
  const launchedHere = useRef<string | null>(null);
  if (launchRunning && swarmId) launchedHere.current = swarmId;
  // The cards follow the buffer: a card shows its terminal once its agent's kept output is in, and
  // its state once the terminal shows the output.
  const subscribe = useCallback((changed: () => void) => buffer.subscribe(changed), [buffer]);
  useSyncExternalStore(subscribe, () => buffer.version);
  // The terminals take their agents' output from the start, and open into their cards once the
  // terminal font is in; ended agents' cards show a picture of their output at once and open their
  // terminals when the page is idle, font or not (see OpenQueue).
  const fontReady = useTerminalFont();
  useLayoutEffect(() => opener.hold(!fontReady), [opener, fontReady]);
  // The state each card showed last, by agent.
  const statusShown = useRef(new Map<string, AgentStatus>());
  // The cards that showed their terminal at the last render, by agent.
  const terminalShown = useRef(new Set<string>());

  // A swarm the back end no longer runs has ended: a record still marked executing is completed.
  const availability = useAvailability(swarmId, () => {
    const rec = useSwarmStore.getState().swarm;
    if (!launching.current && rec && (rec.status === "launching" || rec.status === "running"))
      useSwarmStore.getState().updateSwarmStatus("completed");
  });

  // Each agent's state follows what the back end knows of it, at every check of the swarm: an agent
  // that ended while the page was away (it loaded again, or its web process started over) is shown
  // ended, and one a launch carried on by the page started is shown at work, printed or not.
  useEffect(() => {
    if (!swarmId || !availability.agents) return;
    for (const a of useSwarmStore.getState().swarm?.config.agents ?? []) {
      const known = availability.agents.get(agentBackendId(swarmId, a.label));
      if (known) settleAgent(a.id, known);
    }
  }, [swarmId, availability]);

  useEffect(() => {
    const api = desktopApi();
    if (!swarmId || !api) {
      buffer.fetchesStarted();
      return;
    }
    const started = new Set<string>();
    const agentFor = (agentId: string) =>
      useSwarmStore.getState().swarm?.config.agents.find((a) => agentBackendId(swarmId, a.label) === agentId);
    const stopData = api.swarm.onAgentData((sid, agentId, data, end) => {
      if (sid !== swarmId || typeof data !== "string") return;
      buffer.append(agentId, data, end);
      if (started.has(agentId)) return;
      started.add(agentId);
      const agent = agentFor(agentId);
      const status = agent && FIRST_OUTPUT_STATUS[agent.role];
      // Output that comes after the page learned the agent's end (from the back end) does not start it again.
      if (agent && status && !hasEnded(agent.status)) useSwarmStore.getState().updateAgentStatus(agent.id, status);
    });
    const stopExit = api.swarm.onAgentExit((sid, agentId, exitCode, stopped) => {
      if (sid !== swarmId) return;
      buffer.exit(agentId, exitCode);
      const agent = agentFor(agentId);
      if (!agent) return;
      // A stop's exit code (a hangup's 129, or 0 from an agent that ends cleanly on it) is not the agent's result.
      // The back end says which exits a stop caused: an agent that ended on its own reads Done or Error even
      // when its end reaches the page after the user's Stop.
      if (stopped) {
        const atClose = !stopping.current && useUiStore.getState().closing;
        useSwarmStore.getState().updateAgentStatus(agent.id, "stopped", { stoppedAtClose: atClose });
      } else {
        useSwarmStore.getState().updateAgentStatus(agent.id, exitCode === 0 ? "done" : "error");
      }
    });
    // A view that comes up for a swarm it did not launch (the page loaded again, or the view was
    // left and opened again) has none of the agents' output: the back end's copy is shown. While
    // this view launches the swarm, everything the agents print reaches it live.
    if (!launching.current) {
      for (const a of useSwarmStore.getState().swarm?.config.agents ?? []) {
        const agentId = agentBackendId(swarmId, a.label);
        buffer.restore(agentId, async () => {
          const tail = await fetchOutputTail(swarmId, agentId);
          if (tail && (tail.end > 0 || tail.dropped)) markAgentPrinted(swarmId, agentId);
          // The copy of an agent that ended says how: its card says so too.
          if (tail?.exitCode !== undefined) settleAgent(a.id, { running: false, exitCode: tail.exitCode, stopped: tail.stopped });
          return tail;
        });
      }
    }
    buffer.fetchesStarted();
    return () => {
      stopData();
      stopExit();
    };
  }, [swarmId, buffer]);

  const ended = record?.status === "completed" || record?.status === "failed";

  if (!record) return null;
  const { config } = record;
  const agents = config.agents;

  const addEvent = (action: string) =>
    setEvents((list) => [...list, { id: `ev-${Date.now()}-${list.length}`, timestamp: Date.now(), agentLabel: "Operator", agentRole: "coordinator", action }]);

  const stop = async () => {
    if (launchRunning || closing) return;
    stopping.current = true;
    try {
      if (swarmId) {
        const reply = (await desktopApi()!.swarm.stop(swarmId)) as { success?: unknown } | null;
        if (reply?.success !== true) throw new Error("stop failed");
      }
      setStopError(null);
      const store = useSwarmStore.getState();
      for (const a of store.swarm?.config.agents ?? []) if (a.status !== "done" && a.status !== "error") store.updateAgentStatus(a.id, "stopped");
      useSwarmStore.getState().updateSwarmStatus("completed");
    } catch {
      stopping.current = false;
      setStopError(RUN_TEXTS.stopFailed);
    }
  };

  const closeAgent = async (clientId: string) => {
    const rec = useSwarmStore.getState().swarm;
    if (!rec || launchRunning || closing || availability.checking) return;
    const agent = rec.config.agents.find((a) => a.id === clientId);
    if (!agent) return;
    setClosing(true);
    setStopError(null);
    try {
      if (!availability.canRecover) {
        if (!availability.available || !swarmId) throw new Error(RUN_TEXTS.closeUnavailable);
        const reply = (await desktopApi()!.swarm.closeAgent(swarmId, agentBackendId(swarmId, agent.label))) as
          { success?: unknown; error?: unknown } | null;
        if (reply?.success !== true) throw new Error(typeof reply?.error === "string" && reply.error !== "" ? reply.error : RUN_TEXTS.closeFailed);
      }
      if (useSwarmStore.getState().swarm?.id === rec.id) useSwarmStore.getState().dismissAgent(clientId);
      if (maximised === clientId) setMaximised(null);
    } catch (err) {
      setStopError(err instanceof Error && err.message !== "" ? err.message : typeof err === "string" && err !== "" ? err : RUN_TEXTS.closeFailed);
    } finally {
      setClosing(false);
    }
  };

  const setUpAgain = (fullSwarm: boolean) => {
    if (launchRunning) return;
    const copy = JSON.parse(JSON.stringify(config)) as SwarmConfig;
    if (fullSwarm || copy.agents.length === 0) copy.agents = defaultSwarmConfig().agents;
    copy.agents = copy.agents.map(({ id, label, role, cliType }) => ({ id, label, role, cliType, status: "idle" }));
    clearLaunchError();
    useSwarmStore.getState().createSwarm(copy.name, copy);
  };

  const openTerminal = (clientId: string) => {
    setView("terminals");
    setActivityOpen(false);
    setFocused(clientId);
  };

  // Cards out of view show no terminal.
  if (view !== "terminals") terminalShown.current.clear();
  const liveCount = availability.available ? agents.filter((a) => LIVE.has(a.status)).length : 0;
  const folderName = lastSegment(config.directory) || userName || "User";
  const bannerText = stopError ?? (launchError || null) ?? availability.message ?? null;
  const bannerIsAlert = stopError !== null || !!launchError;
  const recover = availability.canRecover && !launchRunning;
  const closeDisabled = launchRunning || closing || availability.checking || (!availability.available && !availability.canRecover);

  return (
    <div className="qv-swarm-run">
      <header className="qv-swarm-run__head">
        <IconButton icon="sidebar" label={sidebarShown ? "Hide workspace sidebar" : "Show workspace sidebar"} onClick={onToggleSidebar} />
        <span className="qv-module-tile qv-module-tile--xs" data-module="swarm"><Icon name="swarm" size={14} /></span>
        <div className="qv-swarm-run__title">
          <strong>{config.name}</strong>
          <span className="qv-swarm-muted">{folderName}</span>
        </div>
        <div role="group" aria-label="View" className="qv-swarm-row">
          <Button size="sm" icon="layers" aria-pressed={view === "bubblemap"} onClick={() => setView("bubblemap")}>Overview</Button>
          <Button size="sm" icon="terminal" aria-pressed={view === "terminals"} onClick={() => {
            setView(view === "terminals" ? "bubblemap" : "terminals");
            setActivityOpen(false);
          }}>Terminals</Button>
          <Button size="sm" icon="chat" aria-pressed={view === "chat"} onClick={() => {
            setView(view === "chat" ? "bubblemap" : "chat");
            setActivityOpen(false);
            setUnread(0);
          }}>
            Chat
            {unread > 0 && (
              <span className="qv-swarm-unread">
                {unread > 99 ? "99+" : unread}
                <span className="qv-visually-hidden">, {unread} unread messages</span>
              </span>
            )}
          </Button>
        </div>
        {ended ? (
          <span className="qv-status qv-status--idle"><span className="qv-status__dot" aria-hidden="true" /><span className="qv-status__label">Ended</span></span>
        ) : record.status === "paused" ? (
          <span className="qv-status qv-status--warning"><span className="qv-status__dot" aria-hidden="true" /><span className="qv-status__label">Paused</span></span>
        ) : (
          <span className="qv-status qv-status--running" title={`${agents.length} agents total`}>
            <span className="qv-status__dot" aria-hidden="true" /><span className="qv-status__label">{liveCount} live</span>
          </span>
        )}
        <Elapsed startedAt={record.startedAt} endedAt={ended ? record.completedAt : null} ended={ended} />
        <Button size="sm" icon="activity" aria-pressed={activityOpen} onClick={() => {
          if (view !== "bubblemap") setView("bubblemap");
          setActivityOpen(!activityOpen);
        }}>Activity</Button>
        {!ended && (
          <Button size="sm" variant="danger" icon="stop" aria-label="Stop swarm execution"
            disabled={launchRunning || closing || !availability.available} onClick={() => void stop()}>Stop</Button>
        )}
      </header>
      {(bannerText || recover) && (
        <div className={`qv-swarm-banner${bannerIsAlert ? " qv-swarm-banner--danger" : ""}`}>
          {bannerText && (bannerIsAlert
            ? <p role="alert">{bannerText}</p>
            : <p role="status"><Icon name="info" size={14} /> {bannerText}</p>)}
          {recover && (
            <div className="qv-swarm-row">
              <span className="qv-swarm-muted">Saved setup · {agents.length} agents</span>
              <Button size="sm" disabled={closing} onClick={() => setUpAgain(false)}>Set up again</Button>
              <Button size="sm" variant="primary" disabled={closing} onClick={() => setUpAgain(true)}>Set up Full Swarm · 12 agents</Button>
            </div>
          )}
        </div>
      )}
      <div className="qv-swarm-run__body">
        {view === "terminals" && (
          <section className="qv-swarm-grid" aria-label="Agent sessions">
            <div className="qv-swarm-grid__head"><strong>Agent sessions</strong><span className="qv-swarm-muted">{agents.length} agents</span></div>
            <div className={`qv-swarm-grid__cards${maximised ? " qv-swarm-grid__cards--max" : ""}`}>
              {agents.map((a) => {
                if (maximised && maximised !== a.id) {
                  terminalShown.current.delete(a.id);
                  return null;
                }
                const isMax = maximised === a.id;
                const terminalId = swarmId ? agentBackendId(swarmId, a.label) : null;
                // A state such as Done waits until the card's terminal shows the output that came before it
                // (Stopped only until it shows some).
                const hasTerminal = terminalId !== null && a.startError === undefined;
                const status = cardStatus(a.status, hasTerminal && buffer.behind(terminalId), statusShown.current.get(a.id),
                  hasTerminal && buffer.showsOutput(terminalId));
                if (status !== null) statusShown.current.set(a.id, status);
                const st = status === null ? undefined : AGENT_STATUS[status];
                // A card shows its agent's terminal while the swarm runs, once its agent's output is kept, and
                // from the start in the view that launched the swarm. A terminal shown stays while what decides
                // it is being learned (the swarm's checks, the fetch of the agent's earlier output): made again,
                // a dozen terminals would each be built and opened twice after a reload. It gives way to the
                // card's notice once the swarm is known gone and none of the agent's output is kept.
                const showsTerminal = swarmId !== null && terminalId !== null && a.startError === undefined &&
                  (availability.available || buffer.has(terminalId) || (availability.checking && launchedHere.current === swarmId) ||
                    (terminalShown.current.has(a.id) && (!availability.canRecover || buffer.pending(terminalId))));
                if (showsTerminal) terminalShown.current.add(a.id);
                else terminalShown.current.delete(a.id);
                return (
                  <article key={a.id} className="qv-swarm-card" data-testid="swarm-agent-card" data-label={a.label}
                    ref={(el) => { if (el && focused === a.id) el.scrollIntoView?.({ block: "nearest" }); }}
                    onKeyDown={(e) => { if (isMax && e.key === "Escape") setMaximised(null); }}>
                    <header className="qv-swarm-card__head">
                      <Icon name={roleLook(a.role).icon} size={14} />
                      <strong>{a.label}</strong>
                      <span className="qv-swarm-muted">{a.cliType}</span>
                      {status === null ? null : status === "idle" ? (
                        <span className="qv-status qv-status--idle"><span className="qv-status__dot" aria-hidden="true" /><span className="qv-status__label">Idle</span></span>
                      ) : (
                        <span className={`qv-swarm-chip qv-swarm-chip--${st?.indicator ?? "idle"}`} aria-label={`Status: ${statusLabel(status)}`}
                          data-testid="swarm-agent-status">
                          <span className="qv-status__dot" aria-hidden="true" />{statusLabel(status)}
                        </span>
                      )}
                      <IconButton icon={isMax ? "minimize" : "maximize"} size="sm" label={`${isMax ? "Restore" : "Maximize"} ${a.label}`}
                        tooltip={isMax ? "Restore terminal" : "Maximize terminal"} onClick={() => setMaximised(isMax ? null : a.id)} />
                      <IconButton icon="close" size="sm" label={`Close ${a.label}`} tooltip={`Stop and close ${a.label}`}
                        disabled={closeDisabled} onClick={() => void closeAgent(a.id)} />
                    </header>
                    <div className="qv-swarm-card__body">
                      {/* Once the swarm is gone, the output it left stays readable; the banner says why once. */}
                      {/* An agent that did not start says why instead of showing an empty terminal. */}
                      {showsTerminal && swarmId && terminalId ? (
                        <AgentTerminal swarmId={swarmId} agentId={terminalId} buffer={buffer} pump={pump} gate={gate} opener={opener}
                          readOnly={!availability.available} ended={hasEnded(a.status)} />
                      ) : (
                        <div className="qv-swarm-card__notice">
                          {(!availability.checking || a.startError !== undefined) &&
                            cardNotice(a).map((line) => <p key={line} className="qv-swarm-muted">{line}</p>)}
                        </div>
                      )}
                    </div>
                  </article>
                );
              })}
            </div>
          </section>
        )}
        <div className="qv-swarm-run__map" hidden={view !== "bubblemap"}>
          <SwarmMap agents={agents} operatorMessage={operatorMessage} onOpenTerminal={openTerminal} />
          {activityOpen && <ActivityPanel events={events} onClose={() => setActivityOpen(false)} />}
        </div>
        <SwarmChatPanel swarmPath={swarmPath} shown={view === "chat"} recorded={recorded} onUnread={(n) => setUnread((u) => u + n)} />
      </div>
      {/* Under every view, the chat's too: the chat writes mail, this types into the agents' terminals. */}
      <CommandBar
        labels={agents.map((a) => a.label)}
        disabled={!availability.available || ended}
        onSend={async (target, raw) => {
          if (!availability.available || !swarmId) return;
          setOperatorMessage(raw);
          addEvent(`Sent to ${target}: ${raw}`);
          const text = raw.replace(/\r?\n/g, " ");
          const targets = target === "@all" ? agents.map((a) => a.label) : agents.filter((a) => a.label === target).map((a) => a.label);
          const errors: string[] = [];
          const reached: string[] = [];
          try {
            const api = desktopApi()!;
            for (const label of targets) {
              const id = agentBackendId(swarmId, label);
              const reply = (await api.swarm.writeAgent(swarmId, id, text)) as { success?: unknown; error?: unknown } | null;
              if (reply?.success === false) {
                errors.push(`${label}: ${typeof reply.error === "string" && reply.error !== "" ? reply.error : "write failed"}`);
                continue;
              }
              await api.swarm.writeAgent(swarmId, id, "\r");
              reached.push(label);
            }
          } catch (err) {
            errors.push(err instanceof Error ? err.message : String(err));
          }
          for (const e of errors) addEvent(`Not delivered — ${e}`);
          // What the operator typed into the agents shows in the chat too, once, with its recipients.
          if (swarmPath && reached.length > 0) {
            const now = Date.now();
            await recordOperatorMessage(swarmPath, {
              id: mailId(now), to: target, recipients: reached, body: raw, timestamp: String(Math.floor(now / 1000)), via: "terminal",
            }).catch(() => {});
            setRecorded((n) => n + 1);
          }
        }}
      />
    </div>
  );
}

/** The time since the start, ticking every second until the record ends; its own component so the tick redraws nothing else. */
function Elapsed({ startedAt, endedAt, ended }: { startedAt: number | null; endedAt: number | null; ended: boolean }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (ended) return;
    const t = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, [ended]);
  const ms = startedAt === null ? 0 : (ended && endedAt !== null ? endedAt : now) - startedAt;
  return <span className="qv-swarm-muted qv-swarm-run__elapsed">{formatElapsed(ms)}</span>;
}

function ActivityPanel({ events, onClose }: { events: ActivityEvent[]; onClose: () => void }) {
  return (
    <aside className="qv-swarm-activity" aria-label="Activity">
      <header><strong>Activity</strong><IconButton icon="close" size="sm" label="Close activity panel" onClick={onClose} /></header>
      {events.length === 0 ? (
        <div className="qv-empty">
          <p className="qv-empty__title">No activity yet</p>
          <p className="qv-empty__text">Commands you send to the swarm appear here.</p>
        </div>
      ) : (
        <ol>
          {[...events].reverse().map((e) => (
            <li key={e.id}>
              {/* Spaces between the fields, so the line also reads apart as text (copy, screen readers). */}
              <div className="qv-swarm-activity__meta">
                <Icon name="user" size={14} /> <strong>{e.agentLabel}</strong>{" "}
                <span className="qv-status qv-status--running"><span className="qv-status__dot" aria-hidden="true" /><span className="qv-status__label">Running</span></span>{" "}
                <span className="qv-swarm-muted">{new Date(e.timestamp).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" })}</span>
              </div>
              <p>{e.action}</p>
            </li>
          ))}
        </ol>
      )}
    </aside>
  );
}

function CommandBar({ labels, disabled, onSend }: { labels: string[]; disabled: boolean; onSend: (target: string, text: string) => Promise<void> }) {
  const [target, setTarget] = useState<string>(labels[0] ?? "@all");
  const [text, setText] = useState("");
  const valid = target === "@all" || target === "@operator" || labels.includes(target);
  const send = () => {
    if (disabled || text.trim() === "") return;
    void onSend(valid ? target : "@all", text);
    setText("");
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };
  return (
    <div className="qv-swarm-command">
      <select className="qv-input" aria-label="Command target" value={valid ? target : "@all"} onChange={(e) => setTarget(e.target.value)}>
        <option value="@all">@all agents</option>
        <option value="@operator">@operator</option>
        {labels.map((l) => <option key={l} value={l}>@{l}</option>)}
      </select>
      <textarea className="qv-input" rows={1} placeholder="Direct the Swarm..." aria-label="Command for the agents" value={text} disabled={disabled}
        onChange={(e) => setText(e.target.value)} onKeyDown={onKey} data-testid="swarm-command-input" />
      <IconButton icon="send" label="Send message" disabled={disabled} onClick={send} />
    </div>
  );
}
