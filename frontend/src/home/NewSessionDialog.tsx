// The "New session" dialog: what to start in a workspace — terminals
// (QuorSpace), a swarm (QuorSwarm) or a canvas (DideVidido).
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { rejectionText } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { SegmentedControl } from "../components/SegmentedControl";
import { randomUuid } from "../lib/uuid";
import { useProductSessionStore } from "../stores/productSessionStore";
import { MAX_SLOTS_PER_SESSION, useWorkspaceStore } from "../stores/workspaceStore";
import { workspaceFolder } from "../stores/folders";
import { swarm } from "../stores/sources";
import { isSwarmExecuting } from "./status";

export type SetupProduct = "quorspace" | "quorswarm" | "didevidido";

export const SESSION_PRODUCTS: ReadonlyArray<{ id: SetupProduct; name: string; description: string }> = [
  { id: "quorspace", name: "QuorSpace", description: "Independent agents and terminals" },
  { id: "quorswarm", name: "QuorSwarm", description: "A coordinated team with a shared mission" },
  { id: "didevidido", name: "DideVidido", description: "Agents on a freeform canvas" },
];

export const TERMINAL_PRESETS: ReadonlyArray<{ label: string; command: string }> = [
  { label: "Terminal", command: "" },
  { label: "Claude Code", command: "claude" },
  { label: "Codex", command: "codex" },
  { label: "Gemini CLI", command: "gemini" },
  { label: "OpenCode", command: "opencode" },
];

const COUNTS = ["1", "2", "3", "4", "5", "6"] as const;

export const NEW_SESSION_TEXTS = {
  noFolder: "Choose a working folder first.",
  limit: `A workspace supports up to ${MAX_SLOTS_PER_SESSION} terminals.`,
  swarmRunning: "The current swarm is still executing. Stop it before switching swarm sessions.",
  swarmFailed: "Could not prepare the swarm.",
  canvasFailed: "Could not prepare the canvas.",
} as const;

export function NewSessionDialog({ workspaceId, initialProduct, onClose }: {
  workspaceId: string;
  initialProduct: SetupProduct;
  onClose(): void;
}) {
  const navigate = useNavigate();
  const workspace = useWorkspaceStore((s) => s.workspaces.find((w) => w.id === workspaceId));
  const [product, setProduct] = useState<SetupProduct>(initialProduct);
  const [preset, setPreset] = useState(TERMINAL_PRESETS[0].label);
  const [count, setCount] = useState<(typeof COUNTS)[number]>("1");
  const [error, setError] = useState("");
  const [preparing, setPreparing] = useState(false);
  const open = useRef(true);
  const initialButton = useRef<HTMLButtonElement>(null);
  const folder = workspace ? workspaceFolder(workspace) : "";
  const chosen = TERMINAL_PRESETS.find((p) => p.label === preset) ?? TERMINAL_PRESETS[0];

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const close = () => {
    open.current = false;
    onClose();
  };

  const launchSpace = () => {
    const ws = useWorkspaceStore.getState().workspaces.find((w) => w.id === workspaceId);
    const n = Number(count);
    if (!ws || n > MAX_SLOTS_PER_SESSION) {
      setError(NEW_SESSION_TEXTS.limit);
      return;
    }
    const store = useWorkspaceStore.getState();
    const sessionId = randomUuid();
    for (let i = 0; i < n; i++)
      store.addSlot(ws.id, { sessionId, title: chosen.label, command: chosen.command, workingDirectory: folder });
    store.selectSession(ws.id, sessionId);
    store.switchWorkspace(ws.id);
    close();
    navigate(`/workspace/${ws.id}`);
  };

  const launchSwarm = async () => {
    if (isSwarmExecuting(swarm().current()?.status)) {
      setError(NEW_SESSION_TEXTS.swarmRunning);
      return;
    }
    setPreparing(true);
    try {
      const config = await swarm().loadProjectSwarmConfig(workspace?.name ?? "", folder);
      if (!open.current) return;
      useProductSessionStore.getState().createSession("quorswarm", workspaceId, config.name, folder, config);
      close();
      navigate("/quorswarm");
    } catch (err) {
      if (open.current) setError(rejectionText(err, NEW_SESSION_TEXTS.swarmFailed));
    } finally {
      if (open.current) setPreparing(false);
    }
  };

  const launchCanvas = () => {
    try {
      const sessionId = useProductSessionStore.getState().createSession("didevidido", workspaceId, workspace?.name ?? "", folder);
      close();
      navigate("/didevidido", { state: { workingDirectory: folder, workspaceId, sessionId } });
    } catch (err) {
      setError(rejectionText(err, NEW_SESSION_TEXTS.canvasFailed));
    }
  };

  const submit = () => {
    if (preparing) return;
    setError("");
    if (!folder) {
      setError(NEW_SESSION_TEXTS.noFolder);
      return;
    }
    if (product === "quorspace") launchSpace();
    else if (product === "quorswarm") void launchSwarm();
    else launchCanvas();
  };

  const primary =
    product === "quorspace" ? `Launch ${chosen.label}` : preparing ? "Preparing swarm..." :
      `Continue to ${product === "quorswarm" ? "QuorSwarm" : "DideVidido"}`;

  return (
    <Dialog open onClose={close} title="New session" wide closeOnBackdrop={false} initialFocus={initialButton}
      description={
        <span className="qv-new-session__where">
          <Icon name="folder" size={14} />
          {workspace && folder ? <><strong>{workspace.name}</strong> <span className="qv-new-session__folder">{folder}</span></>
            : "No working folder selected"}
        </span>
      }
      footer={
        <>
          {product === "quorspace" && <span className="qv-new-session__summary">Will launch {count} × {chosen.label}</span>}
          <Button onClick={close}>Cancel</Button>
          <Button variant="primary" disabled={preparing} onClick={submit}>{primary}</Button>
        </>
      }>
      <form className="qv-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <div className="qv-field">
          <span className="qv-field__label" id={`${workspaceId}-type`}>Session type</span>
          <div className="qv-new-session__products" role="group" aria-labelledby={`${workspaceId}-type`}>
            {SESSION_PRODUCTS.map((p) => (
              <button key={p.id} ref={p.id === initialProduct ? initialButton : undefined} type="button"
                className="qv-new-session__product" aria-pressed={product === p.id} disabled={preparing}
                onClick={() => { setProduct(p.id); setError(""); }}>
                <span className="qv-new-session__product-name">{p.name}</span>
                <span className="qv-new-session__product-text">{p.description}</span>
              </button>
            ))}
          </div>
        </div>
        {product === "quorspace" && (
          <>
            <div className="qv-field">
              <span className="qv-field__label">Agent</span>
              <SegmentedControl label="Agent" options={TERMINAL_PRESETS.map((p) => ({ value: p.label, label: p.label }))}
                value={preset} onChange={setPreset} />
            </div>
            <div className="qv-field">
              <span className="qv-field__label">How many</span>
              <SegmentedControl<(typeof COUNTS)[number]> label="How many" options={COUNTS.map((c) => ({ value: c, label: c }))} value={count}
                onChange={setCount} />
            </div>
          </>
        )}
        {product === "quorswarm" && (
          <p className="qv-new-session__note">
            Create a Full Swarm with 12 agents and the default skills. Your project mission and context files are loaded automatically when available.
          </p>
        )}
        {product === "didevidido" && (
          <p className="qv-new-session__note">Continue to configure your canvas and agent fleet. The selected folder is already filled in.</p>
        )}
        {error && <p className="qv-alert-line" role="alert"><Icon name="alert" size={14} /> {error}</p>}
      </form>
    </Dialog>
  );
}
