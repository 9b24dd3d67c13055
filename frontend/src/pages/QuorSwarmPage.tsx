// The QuorSwarm page: the launch wizard while the swarm is being configured,
// the run view from its launch on.
import { useEffect, useRef, useState } from "react";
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
import "../swarm/swarm.css";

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
  const [sidebarShown, setSidebarShown] = useState(true);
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

  if (!record) return <div className="qv-swarm-host" data-page="QuorSwarmPage" />;
  const toggleSidebar = () => setSidebarShown((s) => !s);

  if (record.status === "configuring") {
    return (
      <div className="qv-swarm-host qv-swarm-page" data-page="QuorSwarmPage">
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
  return (
    <div className="qv-swarm-host" data-page="QuorSwarmPage">
    <SwarmRunView
      key={record.id}
      launchRunning={launchRunning}
      launchError={launchError}
      clearLaunchError={() => setLaunchError(null)}
      sidebarShown={sidebarShown}
      onToggleSidebar={toggleSidebar}
    />
    </div>
  );
}
