// The one key handler of the application: key presses become navigation,
// store actions or window events the workspace page listens to.
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import {
  bindingFromKeyEvent, SHORTCUT_ACTIONS, terminalBindings, useInteractionSettingsStore, type ShortcutId,
} from "./shortcuts";

/** Shortcuts that pages handle: the window event each one raises (`useShortcut` listens to it). */
export const SHORTCUT_EVENTS: Partial<Record<ShortcutId, string>> = {
  splitRight: "shortcut:split-right",
  splitDown: "shortcut:split-down",
  closePane: "shortcut:close-pane",
  quickOpen: "shortcut:quick-open",
  editor: "shortcut:editor",
  sidebar: "shortcut:sidebar",
};

/**
 * Where the navigation shortcuts lead. This module knows no pages: the page
 * table registers the path of each page shortcut, and the session setup path
 * that "New terminal" opens when no workspace takes the terminal.
 */
const pageTargets = new Map<ShortcutId, string>();
let sessionSetupPath = "";

export function registerShortcutPages(targets: Iterable<readonly [ShortcutId, string]>, sessionSetup: string): void {
  pageTargets.clear();
  // The first page with a shortcut keeps it.
  for (const [id, path] of targets) if (!pageTargets.has(id)) pageTargets.set(id, path);
  sessionSetupPath = sessionSetup;
}

/** The title of a terminal pane added with the new-terminal shortcut. */
export const NEW_TERMINAL_TITLE = "Terminal";

const TEXT_INPUT_TYPES = new Set(["", "text", "search", "email", "password", "url", "tel", "number", "date", "time", "datetime-local", "month", "week"]);

function isTextEntry(el: Element): boolean {
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has((el.getAttribute("type") ?? "").toLowerCase());
  return el instanceof HTMLElement && (el.isContentEditable || el.closest('[contenteditable]:not([contenteditable="false"])') !== null);
}

/** The emulator's own input: terminals take their keys through a hidden text area inside the widget. */
function inTerminal(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(".xterm") !== null;
}

/** A text field other than a terminal's input (a terminal's search box is one). */
function inTextField(target: EventTarget | null): boolean {
  return target instanceof Element && isTextEntry(target) && !inTerminal(target);
}

/** The action a key press runs, or undefined when the press is left alone. */
export function shortcutForEvent(e: KeyboardEvent): ShortcutId | undefined {
  if (e.defaultPrevented || e.isComposing || e.repeat) return undefined;
  const { recording, preferences, bindings } = useInteractionSettingsStore.getState();
  if (recording || !preferences.shortcutsEnabled) return undefined;
  if (inTextField(e.target)) return undefined;
  const binding = bindingFromKeyEvent(e);
  if (!binding) return undefined;
  const inTerminals = terminalBindings(bindings);
  const active = inTerminal(e.target) ? inTerminals : bindings;
  // Outside terminals the chord an action takes in them works too, so the chord the pane menu and the
  // home page show works wherever the user is.
  const action = SHORTCUT_ACTIONS.find((a) => active[a.id] !== "" && active[a.id] === binding) ??
    SHORTCUT_ACTIONS.find((a) => inTerminals[a.id] !== "" && inTerminals[a.id] === binding && !Object.values(bindings).includes(binding));
  if (!action) return undefined;
  // Ctrl+S stays with the editor's save on the workspace page.
  if (action.id === "quorswarm" && binding === "Ctrl+S" && useUiStore.getState().currentProduct === "quorspace")
    return undefined;
  return action.id;
}

export function runShortcut(id: ShortcutId, navigate: (to: string) => void): void {
  const path = pageTargets.get(id);
  if (path !== undefined) return navigate(path);
  const ui = useUiStore.getState();
  // On the home page the sidebar toggle is the store's; elsewhere the page's own.
  if (id === "sidebar" && ui.currentProduct === "landing") return ui.toggleLandingSidebar();
  const event = SHORTCUT_EVENTS[id];
  if (event) {
    window.dispatchEvent(new Event(event));
    return;
  }
  if (id === "newTerminal") {
    const ws = useWorkspaceStore.getState().getActiveWorkspace();
    if (ws && ui.currentProduct === "quorspace") {
      // Titled as the terminals the pane menu and the session setup add.
      useWorkspaceStore.getState().addSlot(ws.id, { sessionId: ws.activeSessionId, title: NEW_TERMINAL_TITLE });
    } else {
      navigate(`${sessionSetupPath}?product=quorspace`);
    }
  }
}

/** Installs the capture-phase key handler; returns its remover. */
export function installGlobalShortcuts(navigate: (to: string) => void): () => void {
  const onKeyDown = (e: KeyboardEvent) => {
    const id = shortcutForEvent(e);
    if (!id) return;
    e.preventDefault();
    e.stopPropagation();
    runShortcut(id, navigate);
  };
  window.addEventListener("keydown", onKeyDown, true);
  return () => window.removeEventListener("keydown", onKeyDown, true);
}
