// The two-step setup of a canvas: folder and terminal count, then the agent fleet.
import { useState } from "react";
import { useNavigate } from "react-router";
import { desktopApi } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { AgentAutonomyWarning } from "../swarm/AgentAutonomyWarning";
import { pickedFolder } from "../stores/folders";
import { useCanvasStore } from "./canvasStore";
import {
  addCustom, assigned, CANVAS_AGENTS, decrease, decreaseCustom, DEFAULT_TERMINAL_COUNT, EMPTY_FLEET, fillEvenly,
  giveAll, giveAllCustom, increase, increaseCustom, launchBindings, oneEach, selectAll, shownAgents, skipsPermissions,
  TERMINAL_COUNTS, toggleAgent, type Fleet,
} from "./fleet";

export function CanvasWizard({ initialFolder, onFinish }: { initialFolder: string; onFinish(): void }) {
  const navigate = useNavigate();
  const [step, setStep] = useState<1 | 2>(1);
  const [folder, setFolder] = useState(initialFolder);
  const [count, setCount] = useState<number>(DEFAULT_TERMINAL_COUNT);
  const [fleet, setFleet] = useState<Fleet>(EMPTY_FLEET);
  const [showAll, setShowAll] = useState(false);
  const [customText, setCustomText] = useState("");

  const pick = async () => {
    const dialog = desktopApi()?.dialog;
    if (!dialog) return;
    try {
      const path = pickedFolder(await dialog.openDirectory());
      if (path) setFolder(path);
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      if (message !== "User cancelled") console.error("Directory selection failed:", err);
    }
  };

  const configure = () => useCanvasStore.getState().setConfig(folder, count);
  const launch = () => {
    configure();
    const store = useCanvasStore.getState();
    const bindings = launchBindings(fleet, store.terminals);
    if (bindings.length > 0) store.setAgentBindings(bindings);
    onFinish();
  };

  const agents = shownAgents(showAll);
  const used = assigned(fleet);
  const left = count - used;
  const agentTotal = [...fleet.counts.values()].filter((n) => n > 0).length + fleet.custom.filter((c) => c.count > 0).length;

  return (
    <div className="qv-canvas-wizard">
      <header className="qv-canvas-wizard__head">
        <span className="qv-canvas-wizard__chip" data-module="canvas">
          <Icon name="canvas" size={14} /> DideVidido
          <IconButton icon="close" size="sm" label="Close workspace" tooltip="Close" onClick={() => navigate("/")} />
        </span>
        <span className="qv-canvas-wizard__crumb">Setup</span>
        <span className="qv-canvas-wizard__step">Step {step} of 2</span>
      </header>
      <div className="qv-canvas-wizard__progress" aria-hidden="true">
        <span className="qv-canvas-wizard__segment qv-canvas-wizard__segment--done" />
        <span className={`qv-canvas-wizard__segment${step === 2 ? " qv-canvas-wizard__segment--done" : ""}`} />
      </div>
      {step === 1 ? (
        <section className="qv-canvas-wizard__body" aria-labelledby="canvas-step-1">
          <h1 id="canvas-step-1">Configure Canvas</h1>
          <p className="qv-canvas-wizard__lead">Choose how many terminals to place on your canvas.</p>
          <div className="qv-canvas-wizard__field">
            <span id="canvas-folder-label">Working directory</span>
            <button type="button" className="qv-canvas-wizard__folder" aria-label="Select working directory"
              onClick={() => void pick()}>
              <Icon name="folder" size={16} />
              <span>{folder || "Click to select directory..."}</span>
            </button>
          </div>
          <div className="qv-canvas-wizard__summary">
            <strong>{count} {count === 1 ? "terminal" : "terminals"}</strong>
            <span>Free-form canvas — drag, resize, and organize freely</span>
          </div>
          <div className="qv-canvas-wizard__field">
            <span id="canvas-count-label">Terminal count</span>
            <div role="radiogroup" aria-labelledby="canvas-count-label" className="qv-canvas-wizard__counts">
              {TERMINAL_COUNTS.map((n) => (
                <label key={n} className={`qv-canvas-wizard__count${n === count ? " qv-canvas-wizard__count--on" : ""}`}>
                  <input type="radio" name="canvas-count" checked={n === count} onChange={() => setCount(n)} />
                  <span>{n}</span> <small>{n === 1 ? "session" : "sessions"}</small>
                </label>
              ))}
            </div>
          </div>
          <footer className="qv-canvas-wizard__foot">
            <Button size="md" onClick={() => navigate("/")}>Back</Button>
            <Button size="md" variant="primary" disabled={!folder} onClick={() => setStep(2)}>Configure agents</Button>
          </footer>
        </section>
      ) : (
        <section className="qv-canvas-wizard__body" aria-labelledby="canvas-step-2">
          <h1 id="canvas-step-2">AI Agent Fleet</h1>
          <p className="qv-canvas-wizard__lead">Provision agents for your {count} canvas {count === 1 ? "terminal" : "terminals"}.</p>
          <div className="qv-canvas-wizard__actions">
            <Button size="sm" onClick={() => setFleet(selectAll(fleet, agents, count))}>Select all</Button>
            <Button size="sm" onClick={() => setFleet(oneEach(fleet, agents, count))}>1 each</Button>
            <Button size="sm" onClick={() => setFleet(fillEvenly(fleet, count))}>Fill evenly</Button>
          </div>
          <ul className="qv-canvas-wizard__agents">
            {agents.map((a) => {
              const n = fleet.counts.get(a.id) ?? 0;
              return (
                <li key={a.id} className="qv-canvas-wizard__agent">
                  <input type="checkbox" aria-label={`Enable ${a.name}`} checked={n > 0}
                    onChange={() => setFleet(toggleAgent(fleet, a.id))} />
                  <span className="qv-canvas-wizard__agent-name">{a.name}</span>
                  <code className="qv-canvas-wizard__agent-command">{a.command}</code>
                  {left > 0 && (
                    <Button size="sm" variant="ghost" onClick={() => setFleet(giveAll(fleet, a.id, count))}>All {count}</Button>
                  )}
                  <Stepper name={a.name} value={n} canDecrease={n > 0} canIncrease={left > 0}
                    onDecrease={() => setFleet(decrease(fleet, a.id))} onIncrease={() => setFleet(increase(fleet, a.id, count))} />
                </li>
              );
            })}
            {fleet.custom.map((c) => (
              <li key={c.id} className="qv-canvas-wizard__agent">
                <code className="qv-canvas-wizard__agent-command">{c.command}</code>
                {left > 0 && (
                  <Button size="sm" variant="ghost" onClick={() => setFleet(giveAllCustom(fleet, c.id, count))}>All {count}</Button>
                )}
                <Stepper name={c.command} value={c.count} canDecrease={c.count > 0} canIncrease={left > 0}
                  onDecrease={() => setFleet(decreaseCustom(fleet, c.id))} onIncrease={() => setFleet(increaseCustom(fleet, c.id, count))} />
              </li>
            ))}
          </ul>
          {!showAll && (
            <Button size="sm" variant="ghost" onClick={() => setShowAll(true)}>
              Show {CANVAS_AGENTS.length - shownAgents(false).length} more agents
            </Button>
          )}
          <form
            className="qv-canvas-wizard__custom"
            onSubmit={(e) => {
              e.preventDefault();
              setFleet(addCustom(fleet, customText, Date.now()));
              setCustomText("");
            }}
          >
            <label htmlFor="canvas-custom">Custom command</label>
            <input id="canvas-custom" className="qv-input qv-input--mono" aria-label="Custom CLI command"
              placeholder="e.g. aider --yes-always, claude --model opus" value={customText}
              onChange={(e) => setCustomText(e.target.value)} />
            <Button size="sm" type="submit">Add command</Button>
          </form>
          <div className="qv-canvas-wizard__fleet">
            <div className="qv-canvas-wizard__fleet-line">
              <span>Fleet</span>
              <strong>{used}</strong> / {count} slots
            </div>
            <div className="qv-canvas-wizard__meter" role="meter" aria-label="Fleet" aria-valuemin={0} aria-valuemax={count}
              aria-valuenow={used}>
              <span style={{ width: `${Math.min(100, (used / Math.max(count, 1)) * 100)}%` }} />
            </div>
            <div className="qv-canvas-wizard__fleet-line">
              <span>{agentTotal > 0 ? `${agentTotal} agent${agentTotal === 1 ? "" : "s"} assigned` : "No agents selected"}</span>
              {used === count ? (
                <span className="qv-canvas-wizard__ok">Optimal density</span>
              ) : (
                <span className={left > 0 ? "qv-canvas-wizard__warn" : "qv-canvas-wizard__bad"}>{left} open slots</span>
              )}
            </div>
          </div>
          <AgentAutonomyWarning show={skipsPermissions(fleet)} />
          <footer className="qv-canvas-wizard__foot">
            <Button size="md" onClick={() => setStep(1)}>Back</Button>
            <Button size="md" variant="ghost" onClick={() => {
              configure();
              onFinish();
            }}>Skip agents</Button>
            <Button size="md" variant="primary" onClick={launch}>Launch canvas</Button>
          </footer>
        </section>
      )}
    </div>
  );
}

function Stepper({ name, value, canDecrease, canIncrease, onDecrease, onIncrease }: {
  name: string;
  value: number;
  canDecrease: boolean;
  canIncrease: boolean;
  onDecrease(): void;
  onIncrease(): void;
}) {
  return (
    <span className="qv-canvas-wizard__stepper">
      <IconButton icon="minus" size="sm" label={`Decrease ${name}`} disabled={!canDecrease} onClick={onDecrease} />
      <span className="qv-canvas-wizard__value">{value}</span>
      <IconButton icon="plus" size="sm" label={`Increase ${name}`} disabled={!canIncrease} onClick={onIncrease} />
    </span>
  );
}
