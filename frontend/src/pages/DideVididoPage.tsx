// DideVidido: terminals as free-floating panes on a scrollable board, set up
// by a two-step wizard.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { CanvasPane } from "../canvas/CanvasPane";
import { CanvasWizard } from "../canvas/CanvasWizard";
import { CANVAS, newCanvasTerminal, useCanvasStore } from "../canvas/canvasStore";
import { SettingsOverlay } from "../settings/SettingsOverlay";
import { WorkspaceSidebar } from "../sidebar/WorkspaceSidebar";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { workspaceFolder } from "../stores/folders";
import "../canvas/canvas.css";

interface CanvasNavState {
  workingDirectory?: unknown;
  sessionId?: unknown;
}

/** The wizard's first folder: the navigation state's, else the active workspace's, else "". */
function startingFolder(state: CanvasNavState | null): string {
  if (typeof state?.workingDirectory === "string") return state.workingDirectory;
  const active = useWorkspaceStore.getState().getActiveWorkspace();
  return active ? workspaceFolder(active) : "";
}

export default function DideVididoPage() {
  const navigate = useNavigate();
  const location = useLocation();
  const navState = (location.state ?? null) as CanvasNavState | null;
  const hasConfig = useCanvasStore((s) => s.config !== null);
  const [wizard, setWizard] = useState(!hasConfig);
  const [wizardRun, setWizardRun] = useState(0);
  const [settingsTab, setSettingsTab] = useState<string | null>(null);
  const seenSession = useRef<unknown>(navState?.sessionId);

  useEffect(() => {
    const sessionId = navState?.sessionId;
    if (sessionId === undefined || sessionId === seenSession.current) return;
    seenSession.current = sessionId;
    // Another session: a fresh wizard, shown while that session's canvas is not set up.
    setWizard(useCanvasStore.getState().config === null);
    setWizardRun((n) => n + 1);
  }, [navState?.sessionId]);

  // A session switch that brings in a canvas without a configuration shows the wizard.
  useEffect(() => {
    if (!hasConfig) setWizard(true);
  }, [hasConfig]);

  return (
    <div className="qv-page-with-sidebar qv-canvas-page" data-page="DideVididoPage">
      <WorkspaceSidebar
        onNewWorkspace={() => navigate("/workspaces/new")}
        onSettings={() => setSettingsTab("appearance")}
        onProfile={() => setSettingsTab("account")}
      />
      <main className="qv-canvas-page__main">
        {wizard || !hasConfig ? (
          <CanvasWizard key={wizardRun} initialFolder={startingFolder(navState)} onFinish={() => setWizard(false)} />
        ) : (
          <CanvasBoard onExit={() => {
            useCanvasStore.getState().clearCanvas();
            setWizardRun((n) => n + 1);
            setWizard(true);
          }} />
        )}
      </main>
      {settingsTab !== null && <SettingsOverlay tab={settingsTab} onClose={() => setSettingsTab(null)} />}
    </div>
  );
}

function CanvasBoard({ onExit }: { onExit(): void }) {
  const terminals = useCanvasStore((s) => s.terminals);
  const bindings = useCanvasStore((s) => s.agentBindings);
  const minimized = useCanvasStore((s) => s.minimizedPanes);

  const add = () => {
    const s = useCanvasStore.getState();
    if (!s.config || s.terminals.length >= CANVAS.maxTerminals) return;
    s.addTerminal(newCanvasTerminal(s.terminals.length, s.nextZIndex, s.config.directory));
  };

  const width = Math.max(0, ...terminals.map((t) => t.x + t.width)) + CANVAS.origin;
  const height = Math.max(0, ...terminals.map((t) => t.y + t.height)) + CANVAS.origin + 64;

  return (
    <div className="qv-canvas-board">
      <div className="qv-canvas-board__scroll">
        <div className="qv-canvas-board__surface" style={{ width, height }}>
          {terminals.map((t) => (
            <CanvasPane key={t.id} terminal={t} binding={bindings[t.id]} minimized={!!minimized[t.id]} />
          ))}
        </div>
        {terminals.length === 0 && (
          <div className="qv-canvas-board__empty">
            <p>No terminals — add one to get started</p>
            <Button size="md" variant="primary" icon="plus" onClick={add}>Add terminal</Button>
          </div>
        )}
      </div>
      <div className="qv-canvas-board__toolbar" role="toolbar" aria-label="Canvas">
        <Badge variant="alpha">Alpha</Badge>
        <span>{terminals.length} {terminals.length === 1 ? "terminal" : "terminals"}</span>
        <Button size="sm" icon="plus" onClick={add}>Add terminal</Button>
        <Button size="sm" variant="danger" aria-label="Close canvas and remove all terminals" onClick={onExit}>Exit canvas</Button>
      </div>
    </div>
  );
}
