// What the main script does while it is evaluated: bridge, stores and theme
// first, then the root for the window it runs in.
import { StrictMode, type ReactNode } from "react";
import { HashRouter } from "react-router";
import { installDesktopBridge } from "./bridge/desktopBridge";
import { App } from "./shell/App";
import { ErrorBoundary } from "./shell/ErrorBoundary";
import { VoiceWidget } from "./voice/VoiceWidget";
import { applyStoredTheme, followThemeChanges, useThemeSettingsStore } from "./theme/themeSettingsStore";
import "./stores/workspaceModeStore";
import "./stores/agentSettingsStore";
import "./stores/mcpServersStore";
import "./stores/workspaceStore";
import "./stores/productSessionStore";
// The board and canvas stores register with the home page and the saved sessions as they load.
import "./board/boardTaskStore";
import "./canvas/canvasStore";
import { registerSwarmSource } from "./stores/sources";
import { swarmHomeSource } from "./swarm/homeSource";
import { watchAgentOutput } from "./swarm/printedMarks";
import { settleStaleSwarms } from "./swarm/settleStale";
import "./shortcuts/shortcuts";
import { loadTerminalFont } from "./terminal/terminalFont";

// The home page and the "New session" dialog read the swarm through this source.
registerSwarmSource(swarmHomeSource);

export const LEGACY_AUTH_KEY = "auth-storage";

/** Runs the evaluation-time steps and returns the tree to render. */
export function boot(search: string = window.location.search): ReactNode {
  installDesktopBridge();
  // The theme store reads its record (and applies the theme) when it is created.
  void useThemeSettingsStore;
  try {
    localStorage.removeItem(LEGACY_AUTH_KEY);
  } catch {
    // Storage unavailable: nothing to clean.
  }
  if (new URLSearchParams(search).get("quorvoice") === "widget") {
    applyStoredTheme();
    followThemeChanges();
    return (
      <StrictMode>
        <VoiceWidget />
      </StrictMode>
    );
  }
  // Stored swarm records say "running" only while the back end runs their swarm.
  void settleStaleSwarms();
  // Agents' output is not kept across restarts; whether each agent printed is.
  watchAgentOutput();
  // The terminals' font is asked for now, so it is in by the time terminals open.
  void loadTerminalFont();
  return (
    <StrictMode>
      <ErrorBoundary>
        {/* Navigation shows the loading status while a page module loads, instead of keeping the old page. */}
        <HashRouter useTransitions={false}>
          <App />
        </HashRouter>
      </ErrorBoundary>
    </StrictMode>
  );
}
