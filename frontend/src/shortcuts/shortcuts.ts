// The global keyboard shortcuts: their table, the key-to-text rule shared
// with the Settings page, and the bindings store.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistStorage } from "../stores/persistStorage";

export type ShortcutId =
  | "quorspace" | "quorswarm" | "quorvoice" | "didevidido" | "quormemory" | "quorboard"
  | "newWorkspace" | "newTerminal" | "splitRight" | "splitDown" | "closePane"
  | "settings" | "sidebar" | "quickOpen" | "editor";

export interface ShortcutAction {
  id: ShortcutId;
  label: string;
  group: "Modules" | "Workspaces" | "Panes" | "Navigation";
  defaultBinding: string;
}

/** In priority order: the first action with a matching binding wins. */
export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  { id: "quorspace", label: "QuorSpace", group: "Modules", defaultBinding: "Ctrl+1" },
  { id: "quorswarm", label: "QuorSwarm", group: "Modules", defaultBinding: "Ctrl+2" },
  { id: "quorvoice", label: "QuorVoice", group: "Modules", defaultBinding: "Ctrl+3" },
  { id: "didevidido", label: "DideVidido", group: "Modules", defaultBinding: "Ctrl+4" },
  { id: "quormemory", label: "QuorMemory", group: "Modules", defaultBinding: "Ctrl+5" },
  { id: "quorboard", label: "QuorBoard", group: "Modules", defaultBinding: "Ctrl+6" },
  { id: "newWorkspace", label: "New workspace", group: "Workspaces", defaultBinding: "Ctrl+Shift+N" },
  { id: "newTerminal", label: "New terminal in workspace", group: "Panes", defaultBinding: "Ctrl+N" },
  { id: "splitRight", label: "Split pane horizontally", group: "Panes", defaultBinding: "Ctrl+D" },
  { id: "splitDown", label: "Split pane vertically", group: "Panes", defaultBinding: "Ctrl+Shift+D" },
  { id: "closePane", label: "Close pane", group: "Panes", defaultBinding: "Ctrl+Shift+W" },
  { id: "settings", label: "Settings", group: "Navigation", defaultBinding: "Ctrl+," },
  { id: "sidebar", label: "Toggle sidebar", group: "Navigation", defaultBinding: "Ctrl+B" },
  { id: "quickOpen", label: "Quick open", group: "Navigation", defaultBinding: "Ctrl+P" },
  { id: "editor", label: "Toggle editor", group: "Navigation", defaultBinding: "Ctrl+E" },
];

export type Bindings = Record<ShortcutId, string>;

export const DEFAULT_BINDINGS: Bindings = Object.fromEntries(
  SHORTCUT_ACTIONS.map((a) => [a.id, a.defaultBinding]),
) as Bindings;

/** Defaults of the four actions that changed when the record went to version 1. */
const VERSION_0_DEFAULTS: Partial<Bindings> = {
  quorspace: "Ctrl+T",
  quorswarm: "Ctrl+S",
  didevidido: "Ctrl+K",
  settings: "Ctrl+.",
};

const MODIFIER_KEYS = new Set(["Control", "Meta", "Alt", "Shift"]);

/** The binding text of a key press: "Ctrl+Shift+D"; "" for a modifier alone. */
export function bindingFromKeyEvent(e: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">): string {
  if (MODIFIER_KEYS.has(e.key)) return "";
  const ctrl = e.ctrlKey || e.metaKey;
  let key: string;
  if (/^Digit[0-9]$/.test(e.code) && ctrl && !e.shiftKey) key = e.code.slice(5);
  else if (e.key.length === 1) key = e.key.toUpperCase();
  else key = e.key;
  const parts: string[] = [];
  if (ctrl) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

/**
 * Ctrl plus a letter, without Alt or Shift: in a terminal these are the
 * shell's and the line editor's own keys (end of input, line start and end,
 * history, the multiplexer prefix).
 */
const SHELL_CHORD = /^Ctrl\+([A-Z])$/;

/**
 * Where the Ctrl+Shift form of an action's default is another action's
 * binding, the chord the action takes in terminals instead: Split right's
 * Ctrl+Shift+D is Split down's, so it takes R, for right.
 */
const TERMINAL_FALLBACKS: Partial<Record<ShortcutId, string>> = { splitRight: "Ctrl+Shift+R" };

/**
 * The bindings that act while the focus is in a terminal. A default binding
 * that is a shell chord is left to the terminal there; its action is reached
 * with Ctrl+Shift and the same letter instead, or, where that chord is another
 * action's binding, with its fallback chord while that one is free; else the
 * action has no chord there. Bindings the user recorded act in terminals
 * exactly as recorded.
 */
export function terminalBindings(bindings: Bindings): Bindings {
  const out = { ...bindings };
  const moved: ShortcutId[] = [];
  for (const a of SHORTCUT_ACTIONS) {
    if (bindings[a.id] === a.defaultBinding && SHELL_CHORD.test(a.defaultBinding)) moved.push(a.id);
  }
  const kept = new Set(SHORTCUT_ACTIONS.filter((a) => !moved.includes(a.id)).map((a) => bindings[a.id]).filter((b) => b !== ""));
  for (const id of moved) {
    const letter = SHELL_CHORD.exec(bindings[id])![1];
    const chord = `Ctrl+Shift+${letter}`;
    const fallback = TERMINAL_FALLBACKS[id];
    out[id] = !kept.has(chord) ? chord : fallback !== undefined && !kept.has(fallback) ? fallback : "";
    if (out[id] !== "") kept.add(out[id]);
  }
  return out;
}

export type FontFamily = "JetBrains Mono" | "Consolas" | "Cascadia Code" | "Courier New";
export const FONT_FAMILIES: readonly FontFamily[] = ["JetBrains Mono", "Consolas", "Cascadia Code", "Courier New"];

export interface InteractionPreferences {
  shortcutsEnabled: boolean;
  fontFamily: FontFamily;
  fontSize: number;
  shiftEnter: boolean;
  copyOnSelect: boolean;
  sound: boolean;
  terminalAlerts: boolean;
  completedAlerts: boolean;
  errorAlerts: boolean;
  stoppedAlerts: boolean;
}

export const DEFAULT_PREFERENCES: InteractionPreferences = {
  shortcutsEnabled: true,
  fontFamily: "Consolas",
  fontSize: 14,
  shiftEnter: true,
  copyOnSelect: false,
  sound: true,
  terminalAlerts: true,
  completedAlerts: true,
  errorAlerts: true,
  stoppedAlerts: true,
};

const BOOLEAN_PREFERENCES = [
  "shortcutsEnabled", "shiftEnter", "copyOnSelect", "sound", "terminalAlerts", "completedAlerts",
  "errorAlerts", "stoppedAlerts",
] as const;

interface InteractionState {
  preferences: InteractionPreferences;
  bindings: Bindings;
  recording: boolean;
}
interface InteractionActions {
  setPreference<K extends keyof InteractionPreferences>(key: K, value: InteractionPreferences[K]): void;
  /** Gives the action its binding; any other action holding the same binding loses it. */
  setBinding(id: ShortcutId, binding: string): void;
  resetBindings(): void;
  setRecording(on: boolean): void;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const acceptedBinding = (v: unknown): v is string => typeof v === "string" && v.length < 80;

/** Validates a stored record field by field over the defaults. */
export function readBackInteraction(stored: unknown): Pick<InteractionState, "preferences" | "bindings"> {
  const s = isRecord(stored) ? stored : {};
  const p = isRecord(s.preferences) ? s.preferences : {};
  const preferences: InteractionPreferences = { ...DEFAULT_PREFERENCES };
  for (const k of BOOLEAN_PREFERENCES) if (typeof p[k] === "boolean") preferences[k] = p[k] as boolean;
  if (FONT_FAMILIES.includes(p.fontFamily as FontFamily)) preferences.fontFamily = p.fontFamily as FontFamily;
  if (typeof p.fontSize === "number" && Number.isFinite(p.fontSize))
    preferences.fontSize = Math.min(32, Math.max(10, p.fontSize));
  const b = isRecord(s.bindings) ? s.bindings : {};
  const bindings: Bindings = { ...DEFAULT_BINDINGS };
  for (const a of SHORTCUT_ACTIONS) if (acceptedBinding(b[a.id])) bindings[a.id] = b[a.id] as string;
  return { preferences, bindings };
}

/** Moves a version 0 record's old default bindings to the current defaults where those are free. */
export function migrateInteraction(stored: unknown, version: number): unknown {
  if (version !== 0 || !isRecord(stored)) return stored;
  const old = isRecord(stored.bindings) ? stored.bindings : {};
  const bindings: Record<string, string> = {};
  for (const a of SHORTCUT_ACTIONS) if (typeof old[a.id] === "string") bindings[a.id] = old[a.id] as string;
  const used = new Set(Object.values(bindings).filter((v) => v !== ""));
  for (const a of SHORTCUT_ACTIONS) {
    const earlier = VERSION_0_DEFAULTS[a.id];
    if (earlier === undefined || bindings[a.id] !== earlier) continue;
    if (used.has(a.defaultBinding)) continue;
    bindings[a.id] = a.defaultBinding;
    used.add(a.defaultBinding);
  }
  return { ...stored, bindings };
}

export const createInteractionSettingsStore = () =>
  create<InteractionState & InteractionActions>()(
    persist(
      (set) => ({
        preferences: { ...DEFAULT_PREFERENCES },
        bindings: { ...DEFAULT_BINDINGS },
        recording: false,
        setPreference: (key, value) => set((s) => ({ preferences: { ...s.preferences, [key]: value } })),
        setBinding: (id, binding) =>
          set((s) => {
            const bindings = { ...s.bindings };
            if (binding !== "")
              for (const a of SHORTCUT_ACTIONS) if (a.id !== id && bindings[a.id] === binding) bindings[a.id] = "";
            bindings[id] = binding;
            return { bindings };
          }),
        resetBindings: () => set({ bindings: { ...DEFAULT_BINDINGS } }),
        setRecording: (recording) => set({ recording }),
      }),
      {
        name: "quorvelle-interaction-settings",
        storage: persistStorage(),
        version: 1,
        partialize: (s) => ({ preferences: s.preferences, bindings: s.bindings }),
        migrate: migrateInteraction as never,
        merge: (stored, current) => ({ ...current, ...readBackInteraction(stored), recording: false }),
      },
    ),
  );

export const useInteractionSettingsStore = createInteractionSettingsStore();

/** The current binding of one action (re-renders when it changes). */
export function useShortcutBinding(id: ShortcutId): string {
  return useInteractionSettingsStore((s) => s.bindings[id]);
}
