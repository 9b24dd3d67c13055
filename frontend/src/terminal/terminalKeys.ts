// The keys a terminal view keeps for itself. Inside a terminal the control
// keys belong to the program: Ctrl+C interrupts, Ctrl+V is the line editor's
// quoted insert and the editor's block selection, Ctrl+F moves forward or
// pages down. The view's own actions sit on Ctrl+Shift (and Shift+Insert for
// paste), or on Cmd on Apple systems, where the control keys stay free.

export type TerminalKeyAction =
  /** Copy the selection; the key is not sent. */
  | "copy"
  /** Copy the selection, and the key goes on to the program as well (Ctrl+C still interrupts). */
  | "copyAndSend"
  /** Paste the clipboard as input; the key is not sent. */
  | "paste"
  /** Open the search bar; the key is not sent. */
  | "search"
  /** Send the newline that does not submit; the key itself is not sent. */
  | "newline"
  /** Not the view's: the emulator sends the key's own input. */
  | "send";

type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">;

export const isApplePlatform = () => typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);


/**
 * What a key press does in a terminal. `shiftEnter` is the preference that
 * makes Shift+Enter insert a newline; `apple` puts the actions on Cmd.
 */
export function terminalKeyAction(e: KeyPress, { shiftEnter, apple = isApplePlatform() }: { shiftEnter: boolean; apple?: boolean }): TerminalKeyAction {
  if (e.key === "Enter" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) return shiftEnter ? "newline" : "send";
  if (e.key === "Insert" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) return "paste";
  if (e.altKey) return "send";
  const letter = e.key.toLowerCase();
  const ctrlShift = e.ctrlKey && e.shiftKey && !e.metaKey;
  const cmd = apple && e.metaKey && !e.ctrlKey && !e.shiftKey;
  if (ctrlShift || cmd) {
    if (letter === "c") return "copy";
    if (letter === "v") return "paste";
    if (letter === "f") return "search";
    return "send";
  }
  if (e.ctrlKey && !e.shiftKey && !e.metaKey && letter === "c") return "copyAndSend";
  return "send";
}
