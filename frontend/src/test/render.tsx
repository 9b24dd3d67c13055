// One way to render the application for tests: the real root inside the
// error boundary and the hash router, over the shared fake shell.
import { render, screen, waitFor } from "@testing-library/react";
import { HashRouter } from "react-router";
import { App } from "../shell/App";
import { ErrorBoundary } from "../shell/ErrorBoundary";
import { installFakeShell, type FakeShell } from "./fakeShell";

/** A fake back end that answers the start-up calls as the local account. */
export function localAccountShell(): FakeShell {
  const shell = installFakeShell();
  shell
    .on("auth_get_status", { success: true, authenticated: true })
    .on("auth_get_user", { success: true, user: { email: "local@localhost", name: "Local account" } })
    .on("config_get_all", {})
    .on("app_get_version", "1.7.1")
    .on("update_check", { available: false })
    .on("agent_cli_status_all", [])
    .on("agent_cli_latest_versions", [])
    .on("mcp_sync_agent_clis", [])
    .on("mcp_status", { success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp", tokenInMemory: false, tokenStorage: "keyring", earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null })
    .on("window_close", null)
    .on("window_minimize", null)
    .on("window_maximize", null)
    .on("window_confirm_close", null)
    .on("window_set_unsaved_edits", null)
    .on("terminal_kill", { success: true })
    .on("plugin:window|start_dragging", null)
    .on("plugin:window|internal_toggle_maximize", null);
  return shell;
}

export function renderApp(path = "/") {
  window.location.hash = path;
  return render(
    <ErrorBoundary>
      <HashRouter useTransitions={false}>
        <App />
      </HashRouter>
    </ErrorBoundary>,
  );
}

/** Renders the app as the local account and waits for the shell to show. */
export async function renderSignedIn(path = "/") {
  const shell = localAccountShell();
  const result = renderApp(path);
  // The full title bar (the sign-in screen has only the brand and the window controls).
  await screen.findByRole("button", { name: "Go to home screen" });
  // Start-up work settles: event subscriptions registered, version shown.
  await waitFor(() => {
    if (shell.listenerCount("update:error") !== 1 || shell.listenerCount("app:close-request") !== 1)
      throw new Error("subscriptions pending");
    if (!screen.getByRole("button", { name: "Quorvelle home" }).textContent?.includes("v1.7.1"))
      throw new Error("version pending");
  });
  return { shell, ...result };
}

/** The hash route the window shows. */
export const currentPath = () => window.location.hash.replace(/^#/, "") || "/";
