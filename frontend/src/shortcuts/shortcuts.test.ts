import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bindingFromKeyEvent, DEFAULT_BINDINGS, terminalBindings, useInteractionSettingsStore } from "./shortcuts";
import { installGlobalShortcuts } from "./globalShortcuts";
// The page table registers where the page shortcuts lead.
import "../shell/pageTable";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";

const key = (k: string, code: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) =>
  ({ key: k, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe("bindingFromKeyEvent", () => {
  it("writes modifiers in a fixed order and names the key", () => {
    const rows: Array<[ReturnType<typeof key>, string]> = [
      [key("d", "KeyD", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+D"],
      [key("D", "KeyD", { shiftKey: true, altKey: true, metaKey: true }), "Ctrl+Alt+Shift+D"],
      [key("1", "Digit1", { ctrlKey: true }), "Ctrl+1"],
      // A layout that puts another character on the digit key still gives the digit with Ctrl.
      [key("&", "Digit1", { ctrlKey: true }), "Ctrl+1"],
      // With Shift the character the layout produces counts.
      [key("!", "Digit1", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+!"],
      [key(",", "Comma", { ctrlKey: true }), "Ctrl+,"],
      [key("F5", "F5"), "F5"],
      [key("ArrowUp", "ArrowUp", { altKey: true }), "Alt+ArrowUp"],
      [key("Control", "ControlLeft", { ctrlKey: true }), ""],
      [key("Shift", "ShiftLeft", { shiftKey: true }), ""],
      [key("Meta", "MetaLeft", { metaKey: true }), ""],
    ];
    for (const [event, expected] of rows) expect(bindingFromKeyEvent(event), JSON.stringify(event)).toBe(expected);
  });
});

describe("bindings", () => {
  it("a binding belongs to one action at most", () => {
    const s = useInteractionSettingsStore.getState();
    s.setBinding("settings", "Ctrl+1");
    expect(useInteractionSettingsStore.getState().bindings).toMatchObject({ settings: "Ctrl+1", quorspace: "" });
    s.setBinding("editor", "");
    s.setBinding("quickOpen", "");
    expect(useInteractionSettingsStore.getState().bindings).toMatchObject({ editor: "", quickOpen: "" });
    s.resetBindings();
    expect(useInteractionSettingsStore.getState().bindings).toEqual(DEFAULT_BINDINGS);
  });
});

describe("terminalBindings", () => {
  it("moves the default Ctrl+letter bindings to Ctrl+Shift where that chord is free", () => {
    expect(terminalBindings(DEFAULT_BINDINGS)).toEqual({
      ...DEFAULT_BINDINGS,
      newTerminal: "", splitRight: "Ctrl+Shift+R", sidebar: "Ctrl+Shift+B", quickOpen: "Ctrl+Shift+P", editor: "Ctrl+Shift+E",
    });
    expect(terminalBindings({ ...DEFAULT_BINDINGS, newWorkspace: "", quickOpen: "Ctrl+Q" })).toMatchObject({
      newTerminal: "Ctrl+Shift+N", quickOpen: "Ctrl+Q",
    });
  });
});

describe("global handler", () => {
  let remove: () => void;
  let visited: string[];
  const windowEvents: string[] = [];
  const record = (e: Event) => windowEvents.push(e.type);
  const names = ["shortcut:split-right", "shortcut:split-down", "shortcut:close-pane", "shortcut:quick-open", "shortcut:editor", "shortcut:sidebar"];

  beforeEach(() => {
    visited = [];
    windowEvents.length = 0;
    remove = installGlobalShortcuts((to) => visited.push(to));
    names.forEach((n) => window.addEventListener(n, record));
  });
  afterEach(() => {
    remove();
    names.forEach((n) => window.removeEventListener(n, record));
    document.body.innerHTML = "";
  });

  const press = (target: EventTarget, init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e;
  };

  it("navigates and raises window events, stopping the press", () => {
    const e = press(document.body, { key: "2", code: "Digit2", ctrlKey: true });
    expect(e.defaultPrevented).toBe(true);
    press(document.body, { key: ",", code: "Comma", ctrlKey: true });
    press(document.body, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    press(document.body, { key: "d", code: "KeyD", ctrlKey: true });
    press(document.body, { key: "W", code: "KeyW", ctrlKey: true, shiftKey: true });
    expect(visited).toEqual(["/quorswarm", "/settings", "/workspaces/new"]);
    expect(windowEvents).toEqual(["shortcut:split-right", "shortcut:close-pane"]);
    const unbound = press(document.body, { key: "q", code: "KeyQ", ctrlKey: true });
    expect(unbound.defaultPrevented).toBe(false);
  });

  it("is silent in text fields, a terminal's search box included, but works in a terminal's hidden text area", () => {
    document.body.innerHTML = `<input id="field"><input type="search" id="search"><textarea id="area"></textarea>
      <div contenteditable="true" id="editable"><span id="inner">x</span></div>
      <input type="checkbox" id="check">
      <div class="qv-terminal"><input id="term-search"><div class="xterm"><textarea id="term"></textarea></div></div>`;
    for (const id of ["field", "search", "area", "editable", "inner", "term-search"]) {
      const e = press(document.getElementById(id)!, { key: "D", code: "KeyD", ctrlKey: true, shiftKey: true });
      expect(e.defaultPrevented, id).toBe(false);
    }
    expect(windowEvents).toEqual([]);
    // A checkbox takes no text: the shortcut works there.
    press(document.getElementById("check")!, { key: "d", code: "KeyD", ctrlKey: true });
    expect(windowEvents).toEqual(["shortcut:split-right"]);
    windowEvents.length = 0;
    const inTerminal = press(document.getElementById("term")!, { key: "D", code: "KeyD", ctrlKey: true, shiftKey: true });
    expect(inTerminal.defaultPrevented).toBe(true);
    expect(windowEvents).toEqual(["shortcut:split-down"]);
  });

  it("leaves the shell's Ctrl+letter keys to a terminal and takes Ctrl+Shift+letter there instead", () => {
    document.body.innerHTML = `<div class="xterm"><textarea id="term"></textarea></div>`;
    const term = document.getElementById("term")!;
    // [key, shift, window event in a terminal (null: the key reaches the shell), window event outside]
    const rows: Array<[string, boolean, string | null, string | null]> = [
      ["d", false, null, "shortcut:split-right"],
      ["e", false, null, "shortcut:editor"],
      ["p", false, null, "shortcut:quick-open"],
      ["b", false, null, "shortcut:sidebar"],
      // The chords that reach them in a terminal work outside one too.
      ["E", true, "shortcut:editor", "shortcut:editor"],
      ["P", true, "shortcut:quick-open", "shortcut:quick-open"],
      ["B", true, "shortcut:sidebar", "shortcut:sidebar"],
      // Split right's Ctrl+Shift+D is Split down's: it takes Ctrl+Shift+R.
      ["R", true, "shortcut:split-right", "shortcut:split-right"],
      // Ctrl+Shift+D stays the vertical split, its own binding, everywhere.
      ["D", true, "shortcut:split-down", "shortcut:split-down"],
      ["W", true, "shortcut:close-pane", "shortcut:close-pane"],
    ];
    useUiStore.setState({ currentProduct: "quorspace" });
    for (const [k, shiftKey, inside, outside] of rows) {
      const code = `Key${k.toUpperCase()}`;
      for (const [target, want] of [[term, inside], [document.body, outside]] as const) {
        windowEvents.length = 0;
        const e = press(target, { key: k, code, ctrlKey: true, shiftKey });
        expect(windowEvents, `${k} shift=${shiftKey} on ${target === term ? "terminal" : "page"}`).toEqual(want ? [want] : []);
        expect(e.defaultPrevented).toBe(want !== null);
      }
    }
    // Ctrl+N stays with the shell too; its Ctrl+Shift form is New workspace's own binding.
    const n = press(term, { key: "n", code: "KeyN", ctrlKey: true });
    expect(n.defaultPrevented).toBe(false);
    press(term, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    expect(visited).toEqual(["/workspaces/new"]);
    // Digits are no shell keys: the modules stay reachable from a terminal.
    press(term, { key: "2", code: "Digit2", ctrlKey: true });
    expect(visited).toEqual(["/workspaces/new", "/quorswarm"]);
  });

  it("keeps a recorded binding exactly as recorded in terminals", () => {
    document.body.innerHTML = `<div class="xterm"><textarea id="term"></textarea></div>`;
    const term = document.getElementById("term")!;
    const s = useInteractionSettingsStore.getState();
    s.setBinding("editor", "Ctrl+K");
    s.setBinding("splitDown", "Ctrl+Alt+D");
    press(term, { key: "k", code: "KeyK", ctrlKey: true });
    expect(windowEvents).toEqual(["shortcut:editor"]);
    // With Ctrl+Shift+D free, the horizontal split takes it in terminals.
    windowEvents.length = 0;
    press(term, { key: "D", code: "KeyD", ctrlKey: true, shiftKey: true });
    press(term, { key: "d", code: "KeyD", ctrlKey: true, altKey: true });
    expect(windowEvents).toEqual(["shortcut:split-right", "shortcut:split-down"]);
    s.resetBindings();
  });

  it("ignores repeats, handled presses, composition, recording and disabled shortcuts", () => {
    const d = { key: "d", code: "KeyD", ctrlKey: true };
    press(document.body, { ...d, repeat: true });
    press(document.body, { ...d, isComposing: true });
    const handled = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...d });
    handled.preventDefault();
    document.body.dispatchEvent(handled);
    useInteractionSettingsStore.getState().setRecording(true);
    press(document.body, d);
    useInteractionSettingsStore.getState().setRecording(false);
    useInteractionSettingsStore.getState().setPreference("shortcutsEnabled", false);
    press(document.body, d);
    expect(windowEvents).toEqual([]);
    useInteractionSettingsStore.getState().setPreference("shortcutsEnabled", true);
    press(document.body, d);
    expect(windowEvents).toEqual(["shortcut:split-right"]);
  });

  it("leaves Ctrl+S to the editor on the workspace page when QuorSwarm is bound to it", () => {
    useInteractionSettingsStore.getState().setBinding("quorswarm", "Ctrl+S");
    useUiStore.getState().setCurrentProduct("quorspace");
    const onWorkspace = press(document.body, { key: "s", code: "KeyS", ctrlKey: true });
    expect(onWorkspace.defaultPrevented).toBe(false);
    useUiStore.getState().setCurrentProduct("landing");
    press(document.body, { key: "s", code: "KeyS", ctrlKey: true });
    expect(visited).toEqual(["/quorswarm"]);
  });

  it("new terminal adds a terminal titled as the pane menu's to the active session on the workspace page, else opens the setup", () => {
    const n = { key: "n", code: "KeyN", ctrlKey: true };
    press(document.body, n);
    expect(visited).toEqual(["/sessions/new?product=quorspace"]);
    const id = useWorkspaceStore.getState().createWorkspace("w", 1, "/p", "bash");
    useWorkspaceStore.getState().addSlot(id, { sessionId: "s2", title: "Terminal" });
    useWorkspaceStore.getState().selectSession(id, "s2");
    useUiStore.getState().setCurrentProduct("quorspace");
    press(document.body, n);
    const slots = useWorkspaceStore.getState().workspaces.find((w) => w.id === id)!.slots;
    expect(slots.map((s) => [s.sessionId, s.title])).toEqual([[undefined, "Slot 1"], ["s2", "Terminal"], ["s2", "Terminal"]]);
  });

  it("the sidebar shortcut toggles the home sidebar on the home page, else asks the page", () => {
    const b = { key: "b", code: "KeyB", ctrlKey: true };
    useUiStore.getState().setCurrentProduct("landing");
    press(document.body, b);
    expect(useUiStore.getState().landingSidebarVisible).toBe(false);
    useUiStore.getState().setCurrentProduct("settings");
    press(document.body, b);
    expect(windowEvents).toEqual(["shortcut:sidebar"]);
    expect(useUiStore.getState().landingSidebarVisible).toBe(false);
  });

  it("stops acting once removed", () => {
    remove();
    press(document.body, { key: "2", code: "Digit2", ctrlKey: true });
    expect(visited).toEqual([]);
    remove = () => {};
  });
});
