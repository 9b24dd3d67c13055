import { useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";

const listOf = (labels: string[]) => labels.join(", ");

/**
 * The keyring changes a close waits for, said before the close: how many, which, how long the close waits, and what
 * becomes of those not answered by then.
 */
export function keyringCloseSentence(labels: string[], seconds: number): string {
  if (labels.length === 0) return "";
  const one = labels.length === 1;
  const waiting = one ? "1 change is still waiting" : `${labels.length} changes are still waiting`;
  const rest = one
    ? "if it is not answered by then, the next start checks the keyring and lists it in Settings → API Keys unless it was made."
    : "any that are not answered by then are checked by the next start, which lists in Settings → API Keys those not made.";
  return `${waiting} for the keyring to answer (${listOf(labels)}). Closing waits up to ${seconds} seconds for ${one ? "it" : "them"}; ${rest}`;
}

/** What the dialog says while a confirmed close waits for the keyring. */
export function keyringWaitingSentence(labels: string[], seconds: number): string {
  const what = labels.length === 1 ? "1 change" : `${labels.length} changes`;
  return `Waiting for the keyring to answer ${what} (${listOf(labels)}). Quorvelle closes as soon as it answers, or in ${seconds} seconds at the latest.`;
}

/**
 * `byAgents`: how many of the terminals agents opened through MCP; they show in no workspace, so the text names them.
 * `keyring`: the changes still waiting for the keyring's answer, and how long a close waits for them.
 */
export function closeMessage(count: number, editorDirty = false, byAgents = 0, keyring: string[] = [], waitSeconds = 30): string {
  const parts: string[] = [];
  if (count > 0) {
    const agents = byAgents > 0 ? `, ${byAgents} of them opened by ${byAgents === 1 ? "an agent" : "agents"}` : "";
    parts.push(`${count} terminal${count === 1 ? "" : "s"} still running${agents}. All processes will be terminated.`);
  }
  if (editorDirty) parts.push("Unsaved changes in the editor will be lost.");
  if (keyring.length > 0) parts.push(keyringCloseSentence(keyring, waitSeconds));
  return parts.length > 0 ? parts.join(" ") : "Nothing is running. Quorvelle will close.";
}

/** Asks before the window closes while processes run. */
export function CloseDialog() {
  const open = useUiStore((s) => s.closeConfirmOpen);
  const count = useUiStore((s) => s.runningCount);
  const byAgents = useUiStore((s) => s.agentTerminalCount);
  const editorDirty = useUiStore((s) => s.editorDirty);
  const keyring = useUiStore((s) => s.keyringChanges);
  const waitSeconds = useUiStore((s) => s.keyringWaitSeconds);
  const waitingForKeyring = useUiStore((s) => s.closeWaitingForKeyring);
  const closeRef = useRef<HTMLButtonElement>(null);
  const [closing, setClosing] = useState(false);
  // Once Close is pressed the close goes through: nothing takes it back, and the dialog stays until the window goes.
  const busy = closing || waitingForKeyring;
  const cancel = () => {
    if (!busy) useUiStore.getState().hideCloseConfirm();
  };

  const confirm = async () => {
    if (busy) return;
    setClosing(true);
    useUiStore.getState().setClosing(true);
    try {
      await useWorkspaceStore.getState().killAll();
      const api = desktopApi();
      if (!api) throw new Error("no desktop window to close");
      // Answered at once; the window goes once the back end has stopped every process (and the keyring has answered).
      await api.window.confirmClose();
    } catch {
      // The close was not confirmed and the window stays: the dialog asks again.
      setClosing(false);
      useUiStore.getState().setClosing(false);
    }
  };
  const description = waitingForKeyring
    ? keyringWaitingSentence(keyring, waitSeconds)
    : closeMessage(count, editorDirty, byAgents, keyring, waitSeconds);

  return (
    <Dialog open={open} onClose={cancel} role="alertdialog"
      title={busy ? "Closing…" : "Close Application?"} description={description}
      closeLabel="Dismiss"
      initialFocus={closeRef}
      footer={
        <>
          <Button variant="ghost" onClick={cancel} disabled={busy}>Cancel</Button>
          <Button ref={closeRef} variant="danger" onClick={confirm} disabled={busy}>Close</Button>
        </>
      } />
  );
}
