import { Suspense, useRef, type ReactNode } from "react";
import { Navigate, Route, Routes, useLocation, type Location } from "react-router";
import * as Pages from "../pages/lazyPages";
import { PageLoading } from "./PageStatus";
import { ProductGuard } from "./ProductGuard";
import { PageActiveContext } from "./keepAlive";
import { HOST_KEYS, hostForPath, type HostKey } from "./routing";

function TasksRedirect() {
  const location = useLocation();
  return <Navigate to="/quorboard" replace state={location.state} />;
}

/** The ordinary route table; the kept-alive paths render nothing here. */
function RouteTable() {
  return (
    <Routes>
      <Route path="/" element={<Pages.HomePage />} />
      <Route path="/quorspace/new" element={<Pages.SessionSetupPage product="quorspace" />} />
      <Route path="/sessions/new" element={<Pages.SessionSetupPage />} />
      <Route path="/workspaces/new" element={<Pages.SessionSetupPage createOnly />} />
      <Route path="/quorspace" element={<Navigate to="/quorspace/new" replace />} />
      <Route path="/swarm" element={<Navigate to="/quorswarm" replace />} />
      <Route path="/canvas" element={<Navigate to="/didevidido" replace />} />
      <Route path="/quormemory" element={<Pages.QuorMemoryPage />} />
      <Route path="/memory" element={<Navigate to="/quormemory" replace />} />
      <Route path="/quorvoice" element={<Pages.QuorVoicePage />} />
      <Route path="/quorboard" element={<Pages.TasksPage />} />
      <Route path="/tasks" element={<TasksRedirect />} />
      <Route path="/settings" element={<Pages.SettingsPage />} />
      <Route path="/settings/:tab" element={<Pages.SettingsPage />} />
      <Route path="/agents" element={<Navigate to="/settings/agents" replace />} />
      <Route path="*" element={null} />
    </Routes>
  );
}

function hostContent(key: HostKey): ReactNode {
  switch (key) {
    case "space":
      return (
        <Routes>
          <Route path="/workspace" element={<Pages.WorkspacePage />} />
          <Route path="/workspace/:id" element={<Pages.WorkspacePage />} />
        </Routes>
      );
    case "swarm":
      return <ProductGuard product="quorswarm"><Pages.QuorSwarmPage /></ProductGuard>;
    case "canvas":
      return <ProductGuard product="didevidido"><Pages.DideVididoPage /></ProductGuard>;
    case "chat":
    case "agent":
      return <Pages.ChatPage />;
  }
}

/**
 * A host renders its page at the location where it was last shown. Hidden,
 * it stays mounted (terminals and subscriptions go on) but is not displayed,
 * hidden from assistive technology, and told it is not active.
 */
function KeptAliveHost({ hostKey, location, active }: { hostKey: HostKey; location: Location; active: boolean }) {
  return (
    <div className="qv-kept-alive" data-host={hostKey} hidden={!active} aria-hidden={active ? undefined : true}
      inert={!active || undefined}>
      <PageActiveContext.Provider value={active}>
        <Suspense fallback={<PageLoading />}>
          <Routes location={location}>
            <Route path="*" element={hostContent(hostKey)} />
          </Routes>
        </Suspense>
      </PageActiveContext.Provider>
    </div>
  );
}

/** The routed body: the route table plus every kept-alive host visited so far. */
export function AppRoutes() {
  const location = useLocation();
  const remembered = useRef(new Map<HostKey, Location>());
  const current = hostForPath(location.pathname);
  if (current) remembered.current.set(current, location);

  return (
    <div className="qv-body">
      <Suspense fallback={<PageLoading />}>
        <RouteTable />
      </Suspense>
      {HOST_KEYS.filter((k) => remembered.current.has(k)).map((k) => (
        <KeptAliveHost key={k} hostKey={k} location={remembered.current.get(k)!} active={k === current} />
      ))}
    </div>
  );
}
