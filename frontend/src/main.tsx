import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { HashRouter, Link, Route, Routes } from "react-router";
import { installDesktopBridge } from "./bridge/desktopBridge";
import * as Pages from "./pages/lazyPages";

installDesktopBridge();

function Start() {
  return (
    <main>
      <h1>Quorvelle</h1>
      <p data-testid="alive">{window.desktopAPI ? "Connected to the desktop shell" : "Running outside the desktop shell"}</p>
      <nav>
        <Link to="/settings">Settings</Link> <Link to="/workspace">Workspace</Link>
      </nav>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <HashRouter>
      <Suspense fallback={<div role="status">Loading...</div>}>
        <Routes>
          <Route path="/" element={<Start />} />
          <Route path="/workspace/*" element={<Pages.WorkspacePage />} />
          <Route path="/settings/*" element={<Pages.SettingsPage />} />
          <Route path="/quorswarm" element={<Pages.QuorSwarmPage />} />
          <Route path="/didevidido" element={<Pages.DideVididoPage />} />
          <Route path="/quormemory" element={<Pages.QuorMemoryPage />} />
          <Route path="/quorvoice" element={<Pages.QuorVoicePage />} />
          <Route path="/quorboard" element={<Pages.TasksPage />} />
          <Route path="/chat" element={<Pages.ChatPage />} />
          <Route path="/agent" element={<Pages.ChatPage />} />
        </Routes>
      </Suspense>
    </HashRouter>
  </StrictMode>,
);
