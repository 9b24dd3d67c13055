import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router";
import { installGlobalShortcuts } from "../shortcuts/globalShortcuts";
import { useUiStore } from "../stores/uiStore";
import { installAlertSources } from "./alertSources";
import { installMcpStartNotice } from "./mcpStartNotice";
import { AppRoutes } from "./AppRoutes";
import { productForPath } from "./routing";
import { startAgentCliCheck, startMcpSync, startUpdateWatcher } from "./startup";
import { TitleBar } from "./TitleBar";

/** Set at the first frame that shows the shell; the start-up benchmark reads it. */
const APP_SHELL_MARK = "quorvelle:app-shell";

/** The signed-in application: title bar over the routed body. */
export function AppShell() {
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    useUiStore.getState().setCurrentProduct(productForPath(location.pathname));
  }, [location.pathname]);

  useEffect(() => {
    if (performance.getEntriesByName(APP_SHELL_MARK).length > 0) return;
    const frame = requestAnimationFrame(() => performance.mark(APP_SHELL_MARK));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    const removeShortcuts = installGlobalShortcuts((to) => navigate(to));
    void startAgentCliCheck();
    void startMcpSync();
    const stopUpdates = startUpdateWatcher();
    const stopAlerts = installAlertSources();
    const stopMcpNotice = installMcpStartNotice();
    return () => {
      removeShortcuts();
      stopUpdates();
      stopAlerts();
      stopMcpNotice();
    };
    // Once per mount: the navigate function of the hash router is stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <div className="qv-app">
      <TitleBar />
      <AppRoutes />
    </div>
  );
}
