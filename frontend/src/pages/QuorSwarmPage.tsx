// The QuorSwarm page: the launch wizard while the swarm is being configured,
// the run view from its launch on, beside the workspace sidebar.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useNavigate } from "react-router";
import { desktopApi } from "../bridge/desktopBridge";
import { IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { useAgentSettingsStore } from "../stores/agentSettingsStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { createLauncher } from "../swarm/launch";
import { SwarmRunView } from "../swarm/SwarmRunView";
import { SwarmWizard } from "../swarm/SwarmWizard";
import { useSwarmStore } from "../swarm/swarmStore";
import { workspaceFolder } from "../stores/folders";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useShortcut } from "../shortcuts/useShortcut";
import { WorkspaceSidebar, useSidebarCallbacks } from "../sidebar/WorkspaceSidebar";
import { fitPanels, paneMinWidth, pinsInForce } from "../workspace/panelFit";
import "../home/home.css";
import "../swarm/swarm.css";

/** The sidebar's width until it is measured: its first width with its border. */
const FIRST_SIDEBAR_WIDTH = 249;
/** The width the wizard's form reads well at in its one-column layout. */
const WIZARD_MIN = 480;

/** The widths of the page's row and of its sidebar while shown (a hidden one keeps its last). */
function useFrameWidths(row: RefObject<HTMLDivElement | null>) {
  const [rowWidth, setRowWidth] = useState(0);
  const [sidebar, setSidebar] = useState(FIRST_SIDEBAR_WIDTH);
  const observer = useRef<ResizeObserver | null>(null);
  const watched = useRef(new WeakSet<Element>());
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const width = Math.round(entry.target.getBoundingClientRect().width);
        // A page hidden behind another route has no width: it keeps the last one for when it shows again.
        if (width <= 0) continue;
        if (entry.target === row.current) setRowWidth(width);
        else setSidebar(width);
      }
    });
    observer.current = ro;
    return () => {
      ro.disconnect();
      observer.current = null;
      watched.current = new WeakSet();
    };
  }, [row]);
  // The sidebar comes and goes: each element is watched from its first render on.
  useEffect(() => {
    const ro = observer.current;
    const el = row.current;
    if (!ro || !el) return;
    for (const target of [el, el.querySelector(".qv-sidebar")]) {
      if (!target || watched.current.has(target)) continue;
      watched.current.add(target);
      ro.observe(target);
    }
  });
  return { rowWidth, sidebar };
}

/** A fresh draft named after the active workspace, in its folder. */
function startDraft() {
  const ws = useWorkspaceStore.getState();
  const active = ws.workspaces.find((w) => w.id === ws.activeWorkspaceId);
  const store = useSwarmStore.getState();
  store.createSwarm(active?.name);
  if (active) store.setDirectory(workspaceFolder(active));
}

export default function QuorSwarmPage() {
  const record = useSwarmStore((s) => s.swarm);
  const navigate = useNavigate();
  const [launchRunning, setLaunchRunning] = useState(false);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const callbacks = useSidebarCallbacks();
  const fontSize = useInteractionSettingsStore((s) => s.preferences.fontSize);
  // The sidebar as the user set it, and the row's width at which they last showed it: it is held from
  // there on, and gives way to the page's content only in a narrower row.
  const [sidebarWanted, setSidebarWanted] = useState(true);
  const [heldAt, setHeldAt] = useState<number | null>(null);
  const row = useRef<HTMLDivElement>(null);
  const widths = useFrameWidths(row);
  const launcher = useRef<ReturnType<typeof createLauncher>>(null);
  launcher.current ??= createLauncher({
    api: desktopApi,
    store: useSwarmStore,
    agentsCanMessage: () => useAgentSettingsStore.getState().settings.agentsCanMessage,
    setError: setLaunchError,
    setRunning: setLaunchRunning,
  });

  useEffect(() => {
    if (!record) startDraft();
  }, [record]);
  // A launch cut short by the page loading again is carried on here.
  const recordId = record?.id;
  const recordStatus = record?.status;
  useEffect(() => {
    if (recordStatus === "launching" && !launcher.current!.isRunning()) void launcher.current!.resume();
  }, [recordId, recordStatus]);

  const configuring = record?.status === "configuring";
  // The same rule as the workspace page's: the sidebar gives way while the content beside it would fall
  // below its least width (the wizard's form, or one agent card of 40 columns), unless the user showed it.
  const need = configuring ? WIZARD_MIN : paneMinWidth(fontSize);
  const held = heldAt !== null && pinsInForce({ workspaces: heldAt }, widths.rowWidth).length > 0;
  const gaveWay = sidebarWanted && widths.rowWidth > 0 && fitPanels({
    row: widths.rowWidth,
    sides: [{ id: "workspaces", width: widths.sidebar }],
    pinned: held ? ["workspaces"] : [],
    editor: false,
    terminals: { one: need, every: need, least: need },
  }).away.length > 0;
  const sidebarShown = sidebarWanted && !gaveWay;
  const toggleSidebar = () => {
    if (sidebarShown) {
      setSidebarWanted(false);
      setHeldAt(null);
    } else {
      setSidebarWanted(true);
      setHeldAt(widths.rowWidth);
    }
  };

  // The page's own sidebar, as the workspace page toggles its own.
  useShortcut("sidebar", toggleSidebar);

  const frame = (content: ReactNode) => (
    <div ref={row} className="qv-page-with-sidebar qv-swarm-frame" data-page="QuorSwarmPage">
      {sidebarShown && <WorkspaceSidebar {...callbacks} />}
      <div className="qv-swarm-host">{content}</div>
    </div>
  );
  if (!record) return frame(null);

  if (configuring) {
    return frame(
      <div className="qv-swarm-page">
        <header className="qv-swarm-page__head">
          <IconButton icon="sidebar" label={sidebarShown ? "Hide workspace sidebar" : "Show workspace sidebar"} onClick={toggleSidebar} />
          <span className="qv-module-tile qv-module-tile--xs" data-module="swarm"><Icon name="swarm" size={14} /></span>
          <nav aria-label="Breadcrumb" className="qv-swarm-row">
            <span>QuorSwarm</span><Icon name="chevronRight" size={12} /><span>New swarm</span>
          </nav>
          <span className="qv-badge">Draft</span>
        </header>
        <SwarmWizard
          launchRunning={launchRunning}
          launchError={launchError}
          onLaunch={() => void launcher.current!.launch()}
          onCancel={() => {
            useSwarmStore.getState().discardSwarm();
            navigate("/");
          }}
        />
      </div>
    );
  }
  return frame(
    <SwarmRunView
      key={record.id}
      launchRunning={launchRunning}
      launchError={launchError}
      clearLaunchError={() => setLaunchError(null)}
      sidebarShown={sidebarShown}
      onToggleSidebar={toggleSidebar}
    />,
  );
}
