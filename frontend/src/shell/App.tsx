import { useEffect, useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { useAuthStore } from "../stores/authStore";
import { useConfigValuesStore } from "../stores/configValuesStore";
import { useUiStore } from "../stores/uiStore";
import { endTerminalsOfEarlierPage } from "../terminal/earlierPage";
import { applyStoredTheme } from "../theme/themeSettingsStore";
import { AppShell } from "./AppShell";
import { CloseDialog } from "./CloseDialog";
import { LoadingScreen } from "./LoadingScreen";
import { SignInScreen } from "../settings/SignInScreen";
import { TitleBar } from "./TitleBar";

/** Shown for at least this long so a fast status check does not flash the screen. */
export const BOOT_DELAY_MS = 100;

/** The application root: loading screen, then sign-in or the shell. */
export function App() {
  const [ready, setReady] = useState(false);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const started = useRef(false);

  useEffect(() => {
    // StrictMode runs effects twice in development; the start-up work runs once.
    if (started.current) return;
    started.current = true;
    applyStoredTheme();
    // The start page's module loads while the loading screen shows, not after it.
    if (window.location.hash === "" || window.location.hash === "#/") void import("../pages/HomePage").catch(() => {});
    void useConfigValuesStore.getState().init();
    // The status check runs while the loading screen keeps its minimum time, not after it:
    // the screen leaves when both are done. Terminals left by an earlier load of the page
    // end before any view of this one starts its own.
    const delay = new Promise<void>((resolve) => window.setTimeout(resolve, BOOT_DELAY_MS));
    const work = [useAuthStore.getState().checkAuthStatus(), endTerminalsOfEarlierPage(), delay];
    void Promise.allSettled(work).then(() => setReady(true));
  }, []);

  // The close confirmation answers the back end's close requests while this root is mounted. Once a
  // rendering failure has replaced it nothing could answer: the listener goes, and the back end then
  // lets a close of the window through instead of holding it for a dialog that is not there.
  useEffect(
    () =>
      desktopApi()?.window.onCloseRequest((count, byAgents, keyring) => {
        const ui = useUiStore.getState();
        ui.setRunningCount(typeof count === "number" ? count : 0, typeof byAgents === "number" ? byAgents : 0);
        ui.setKeyringChanges(keyring.changes, keyring.seconds, keyring.entries);
        ui.showCloseConfirm();
      }),
    [],
  );
  // A confirmed close waits for the keyring: the dialog stays and says so until the window goes.
  useEffect(
    () =>
      desktopApi()?.window.onCloseWaiting((keyring) => {
        const ui = useUiStore.getState();
        ui.setKeyringChanges(keyring.changes, keyring.seconds, keyring.entries);
        ui.setCloseWaitingForKeyring(true);
      }),
    [],
  );

  // The back end holds a system close while the editor has unsaved edits: it hears the state at each load and on each change.
  useEffect(() => {
    const tell = (unsaved: boolean) => void desktopApi()?.window.setUnsavedEdits(unsaved).catch(() => {});
    tell(useUiStore.getState().editorDirty);
    return useUiStore.subscribe((s, prev) => {
      if (s.editorDirty !== prev.editorDirty) tell(s.editorDirty);
    });
  }, []);

  return (
    <>
      {!ready ? (
        <LoadingScreen />
      ) : isAuthenticated ? (
        <AppShell />
      ) : (
        <div className="qv-app">
          <TitleBar minimal />
          <SignInScreen />
        </div>
      )}
      <CloseDialog />
    </>
  );
}
