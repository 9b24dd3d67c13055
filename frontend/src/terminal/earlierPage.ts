import { desktopApi } from "../bridge/desktopBridge";
import { closeTerminal, markSlotsNotRunning } from "../stores/workspaceStore";

/**
 * Ends the terminals the views of an earlier load of this page left running.
 * Terminals live as long as their views, and a reloaded page has none of its
 * old views: the sessions it shows are created again (under the same ids, for
 * stored slots) as their views mount, and split panes are not stored at all.
 * Terminals that agents or other MCP clients created have no view and keep
 * running. Runs before the shell shows, so no view of this load has a
 * terminal yet; any failure leaves the rest to the back end's stop-all at
 * close.
 *
 * Then no stored slot of any workspace is shown as running unless its
 * terminal is still live (one whose kill failed): slots stored as running by
 * an earlier run, whose terminals ended with it, go back to idle.
 */
export async function endTerminalsOfEarlierPage(): Promise<void> {
  const terminal = desktopApi()?.terminal;
  if (!terminal) return;
  let ids: unknown;
  try {
    ids = await terminal.list({ views: true });
  } catch {
    return;
  }
  if (!Array.isArray(ids)) return;
  const left = ids.filter((id): id is string => typeof id === "string");
  const ended = await Promise.all(left.map((id) => closeTerminal(terminal, id)));
  markSlotsNotRunning(new Set(left.filter((_, i) => !ended[i])));
}
