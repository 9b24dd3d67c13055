import { useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";

/** How many changes the dialog names; the rest are counted. */
export const KEYRING_NAMED = 10;

/** The changes by name, the first KEYRING_NAMED of them, and how many more there are. */
function listOf(labels: string[]): string {
  if (labels.length <= KEYRING_NAMED) return labels.join(", ");
  const rest = labels.length - KEYRING_NAMED;
  return `${labels.slice(0, KEYRING_NAMED).join(", ")} and ${rest.toLocaleString("en-US")} more`;
}

/** Where the next start lists a change the keyring did not make: the tab that says it. */
type KeyringPlace = "keys" | "token" | "connection";
const PLACES: Record<KeyringPlace, { tab: string; what: string }> = {
  keys: { tab: "API Keys", what: "the keys" },
  token: { tab: "MCP Servers", what: "the MCP token" },
  connection: { tab: "Remote", what: "the Remote MCP connection" },
};
const placeOf = (entry: string): KeyringPlace =>
  entry === "mcp:token" ? "token" : entry === "mcp:hosted-connection" ? "connection" : "keys";

/** The places of these entries, each once, in the settings' order; API Keys when the entries are not known. */
function placesOf(entries: readonly string[]): KeyringPlace[] {
  const present = new Set(entries.map(placeOf));
  const places = (["keys", "token", "connection"] as const).filter((p) => present.has(p));
  return places.length > 0 ? places : ["keys"];
}

/**
 * The keyring changes a close waits for, said before the close: how many, which (the first few, and a count of the
 * rest), how long the close waits, and where the next start lists those not answered by then that were not made.
 * `entries`: their keyring entries, in the same order.
 */
export function keyringCloseSentence(labels: string[], seconds: number, entries: readonly string[] = []): string {
  if (labels.length === 0) return "";
  const one = labels.length === 1;
  const places = placesOf(entries);
  const waiting = one ? "1 change is still waiting" : `${labels.length.toLocaleString("en-US")} changes are still waiting`;
  let rest: string;
  if (one) {
    rest = `if it is not answered by then, the next start checks the keyring and lists it in Settings → ${PLACES[places[0]].tab} unless it was made.`;
  } else if (places.length === 1) {
    rest = `any that are not answered by then are checked by the next start, which lists in Settings → ${PLACES[places[0]].tab} those not made.`;
  } else {
    const where = places.map((p) => `${PLACES[p].what} under ${PLACES[p].tab}`);
    rest = "any that are not answered by then are checked by the next start, which lists those not made in Settings: " +
      `${where.slice(0, -1).join(", ")} and ${where[where.length - 1]}.`;
  }
  return `${waiting} for the keyring to answer (${listOf(labels)}). Closing waits up to ${seconds} seconds for ${one ? "it" : "them"}; ${rest}`;
}

/** What the dialog says while a confirmed close waits for the keyring. */
export function keyringWaitingSentence(labels: string[], seconds: number): string {
  const what = labels.length === 1 ? "1 change" : `${labels.length.toLocaleString("en-US")} changes`;
  return `Waiting for the keyring to answer ${what} (${listOf(labels)}). Quorvelle closes as soon as it answers, or in ${seconds} seconds at the latest.`;
}

/**
 * `byAgents`: how many of the terminals agents opened through MCP; they show in no workspace, so the text names them.
 * `keyring`: the changes still waiting for the keyring's answer, and how long a close waits for them.
 */
export function closeMessage(
  count: number, editorDirty = false, byAgents = 0, keyring: string[] = [], waitSeconds = 30, keyringEntries: readonly string[] = [],
): string {
  const parts: string[] = [];
  if (count > 0) {
    const agents = byAgents > 0 ? `, ${byAgents} of them opened by ${byAgents === 1 ? "an agent" : "agents"}` : "";
    parts.push(`${count} terminal${count === 1 ? "" : "s"} still running${agents}. All processes will be terminated.`);
  }
  if (editorDirty) parts.push("Unsaved changes in the editor will be lost.");
  if (keyring.length > 0) parts.push(keyringCloseSentence(keyring, waitSeconds, keyringEntries));
  return parts.length > 0 ? parts.join(" ") : "Nothing is running. Quorvelle will close.";
}

/** Asks before the window closes while processes run. */
export function CloseDialog() {
  const open = useUiStore((s) => s.closeConfirmOpen);
  const count = useUiStore((s) => s.runningCount);
  const byAgents = useUiStore((s) => s.agentTerminalCount);
  const editorDirty = useUiStore((s) => s.editorDirty);
  const keyring = useUiStore((s) => s.keyringChanges);
  const keyringEntries = useUiStore((s) => s.keyringEntries);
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
    : closeMessage(count, editorDirty, byAgents, keyring, waitSeconds, keyringEntries);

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
