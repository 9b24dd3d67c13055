import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { FakeTerminal, lastTerminal } from "../test/fakeEmulator";
import { flushPromises, installFakeShell, type FakeShell } from "../test/fakeShell";
import { themeById } from "../theme/themes";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { KeyedDispatcher } from "./terminalEvents";
import { COLD_CHARS, COLD_WRITE, EmulatorBacklog, MAX_WRITE, PieceSizes, writeInPieces, WriteBacklog } from "./flowControl";
import { SHIFT_ENTER_SEQUENCE } from "./terminalTheme";
import { terminalKeyAction } from "./terminalKeys";
import { TERMINAL_TEXTS, TerminalView } from "./TerminalView";

vi.mock("./emulator", async () => (await import("../test/fakeEmulator")).fakeEmulatorModule);

function okShell(): FakeShell {
  return installFakeShell()
    .on("terminal_create", { success: true, pid: 42 })
    .on("terminal_write", { success: true })
    .on("terminal_resize", { success: true })
    .on("terminal_kill", { success: true })
    .on("window_open_external", null)
    .on("clipboard_read_text", { success: true, text: "" });
}

describe("TerminalView", () => {
  let shell: FakeShell;
  beforeEach(() => {
    FakeTerminal.all = [];
    shell = okShell();
  });
  afterEach(() => vi.useRealTimers());

  it("creates the session first, reports sizes, and kills it on unmount before disposing the widget", async () => {
    const view = render(<TerminalView id="slot-1" command="bash -l" cwd="" label="Slot 1" workspaceId="workspace-a" />);
    await flushPromises();
    const term = lastTerminal();
    expect(term.opened).toBe(true);
    // The size goes out once the back end has the session.
    expect(shell.calls.map((c) => c.cmd)).toEqual(["terminal_create", "terminal_resize"]);
    expect(shell.callsOf("terminal_create")[0]).toEqual({
      id: "slot-1", cwd: ".", command: "bash -l", label: "Slot 1", workspaceId: "workspace-a",
    });
    expect(shell.callsOf("terminal_resize")).toEqual([{ id: "slot-1", cols: 80, rows: 24 }]);
    expect(term.options).toMatchObject({ scrollback: 5000, minimumContrastRatio: 4.5, lineHeight: 1.4, cursorStyle: "block" });
    // Preferences replace the defaults; a missing font falls back to the embedded one.
    expect(term.options.fontFamily).toBe('"Consolas", "JetBrains Mono", monospace');

    term.type("ls\r");
    await flushPromises();
    expect(shell.callsOf("terminal_write")).toEqual([{ id: "slot-1", data: "ls\r" }]);

    view.unmount();
    await flushPromises();
    expect(shell.calls.at(-1)).toEqual({ cmd: "terminal_kill", args: { id: "slot-1" } });
    expect(term.disposed).toBe(true);
    expect(shell.listenerCount("terminal:data")).toBe(0);
  });

  it("sends the size when creation resolves, however long it takes, and then only when the grid changes", async () => {
    let finish: (reply: unknown) => void = () => {};
    shell.on("terminal_create", () => new Promise((resolve) => (finish = resolve)));
    vi.useFakeTimers();
    render(<TerminalView id="slot-1" />);
    const term = lastTerminal();
    term.fitTo = { cols: 120, rows: 35 };
    // A font change fits the grid while creation is still running: nothing can be sent yet.
    act(() => useInteractionSettingsStore.getState().setPreference("fontSize", 15));
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await flushPromises();
    });
    expect(shell.callsOf("terminal_resize")).toEqual([]);

    await act(async () => {
      finish({ success: true, pid: 7 });
      await flushPromises();
    });
    expect(shell.callsOf("terminal_resize")).toEqual([{ id: "slot-1", cols: 120, rows: 35 }]);

    act(() => useInteractionSettingsStore.getState().setPreference("fontSize", 16));
    await flushPromises();
    expect(shell.callsOf("terminal_resize")).toHaveLength(1);
    term.fitTo = { cols: 100, rows: 30 };
    act(() => useInteractionSettingsStore.getState().setPreference("fontSize", 17));
    await flushPromises();
    expect(shell.callsOf("terminal_resize")).toEqual([
      { id: "slot-1", cols: 120, rows: 35 }, { id: "slot-1", cols: 100, rows: 30 },
    ]);
  });

  it("starts the program at the grid it is shown at, so the shell never draws its first prompt at another width", async () => {
    // A laid-out view (a new split pane): the grid goes with the creation, and the same size is not sent again.
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(640);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(480);
    render(<TerminalView id="slot-1-s1" />);
    await flushPromises();
    expect(shell.callsOf("terminal_create")).toEqual([{ id: "slot-1-s1", cwd: ".", cols: 80, rows: 24 }]);
    expect(shell.callsOf("terminal_resize")).toEqual([]);
    // A later change of the grid goes out as before.
    const term = lastTerminal();
    term.fitTo = { cols: 70, rows: 20 };
    act(() => window.dispatchEvent(new Event("resize")));
    expect(shell.callsOf("terminal_resize")).toEqual([{ id: "slot-1-s1", cols: 70, rows: 20 }]);
    vi.restoreAllMocks();
  });

  it("shows a failed write, answered or rejected, as a notice until a write goes through", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("terminal_write", { success: false, error: "Terminal not found" });
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    await act(async () => {
      term.type("ls\r");
      await flushPromises();
    });
    expect(screen.getByRole("status").textContent).toContain("Input was not delivered to the terminal: Terminal not found");
    expect(error).toHaveBeenCalledWith("[Terminal slot-1] Write error:", "Terminal not found");
    // The screen stays usable underneath.
    expect((document.querySelector(".qv-terminal__screen") as HTMLElement).hidden).toBe(false);

    shell.on("terminal_write", { success: true });
    await act(async () => {
      term.type("x");
      await flushPromises();
    });
    expect(screen.queryByRole("status")).toBeNull();

    shell.reject("terminal_write", "Command terminal_write failed");
    await act(async () => {
      term.press({ key: "Enter", shiftKey: true });
      await flushPromises();
    });
    expect(screen.getByRole("status").textContent).toContain("Command terminal_write failed");
    await userEvent.setup().click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("says the terminal has ended when keys go to a session whose process exited", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("terminal_write", { success: false, error: "Terminal not found" });
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    act(() => shell.emit("terminal:exit", { id: "slot-1", exitCode: 0 }));
    await act(async () => {
      lastTerminal().type("x");
      await flushPromises();
    });
    const notice = screen.getByRole("status").textContent ?? "";
    expect(notice).toContain(TERMINAL_TEXTS.ended);
    expect(notice).not.toContain(TERMINAL_TEXTS.writeFailed);
  });

  it("writes output to its own view only, and the exit line in grey", async () => {
    render(<><TerminalView id="slot-1" /><TerminalView id="slot-2" /></>);
    await flushPromises();
    const [one, two] = FakeTerminal.all;
    // One bridge subscription serves every view.
    expect(shell.listenerCount("terminal:data")).toBe(1);
    shell.emit("terminal:data", { id: "slot-2", data: "hello\r\n" });
    shell.emit("terminal:exit", { id: "slot-2", exitCode: 2 });
    expect(one.text).toBe("");
    expect(two.text).toBe("hello\r\n\r\n\x1b[90m[Process exited with code 2]\x1b[0m\r\n");
  });

  it("re-mounting with the same id creates a new session; a changed command alone does not", async () => {
    const view = render(<TerminalView id="slot-1" command="a" />);
    await flushPromises();
    view.rerender(<TerminalView id="slot-1" command="b" />);
    await flushPromises();
    expect(shell.callsOf("terminal_create")).toHaveLength(1);
    view.rerender(<TerminalView id="slot-2" command="b" />);
    await flushPromises();
    expect(shell.callsOf("terminal_kill")).toEqual([{ id: "slot-1" }]);
    expect(shell.callsOf("terminal_create").map((a) => a.id)).toEqual(["slot-1", "slot-2"]);
  });

  it("shows the back end's refusal, or the missing bridge, in the error panel", async () => {
    shell.on("terminal_create", { success: false, error: "Too many terminals are open (limit 64); close one first" });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = render(<TerminalView id="slot-1" />);
    expect(await screen.findByText("Too many terminals are open (limit 64); close one first")).toBeTruthy();
    expect(screen.getByText("Terminal Error")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Failed to create terminal:", "Too many terminals are open (limit 64); close one first");
    view.unmount();

    // A shell the page offers by name that is not installed: its text instead of an empty terminal.
    shell.on("terminal_create", { success: false, error: "Fish is not installed" });
    const fish = render(<TerminalView id="slot-fish" command="fish" />);
    expect((await screen.findByRole("alert")).textContent).toContain("Fish is not installed");
    // It is the back end's word: no advice to start the desktop program, which is running.
    expect(screen.getByRole("alert").textContent).not.toContain(TERMINAL_TEXTS.errorHint);
    expect((document.querySelector('[data-terminal-id="slot-fish"] .qv-terminal__screen') as HTMLElement).hidden).toBe(true);
    fish.unmount();

    shell.reject("terminal_create", "");
    const again = render(<TerminalView id="slot-2" />);
    expect(await screen.findByText(TERMINAL_TEXTS.unknown)).toBeTruthy();
    again.unmount();

    delete window.desktopAPI;
    render(<TerminalView id="slot-3" />);
    expect(screen.getByRole("alert").textContent).toContain("Native terminal bridge not available.");
    expect(screen.getByRole("alert").textContent).toContain(TERMINAL_TEXTS.errorHint);
    expect(lastTerminal().text).toContain("Native terminal bridge not available.");
  });

  it("Shift+Enter sends a bracketed line feed instead of a carriage return, when the preference is on", async () => {
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const down = term.press({ key: "Enter", shiftKey: true });
    expect(down.passed).toBe(false);
    expect(down.event.defaultPrevented).toBe(true);
    expect(term.press({ key: "Enter", shiftKey: true, type: "keypress" }).passed).toBe(false);
    await flushPromises();
    expect(shell.callsOf("terminal_write")).toEqual([{ id: "slot-1", data: "\x1b[200~\n\x1b[201~" }]);

    useInteractionSettingsStore.getState().setPreference("shiftEnter", false);
    expect(term.press({ key: "Enter", shiftKey: true }).passed).toBe(true);
    expect(term.press({ key: "Enter", shiftKey: true, ctrlKey: true }).passed).toBe(true);
    await flushPromises();
    expect(shell.callsOf("terminal_write")).toHaveLength(1);
  });

  it("leaves Ctrl+C, Ctrl+V and Ctrl+F to the program and copies, pastes and searches on Ctrl+Shift and Shift+Insert", async () => {
    const writeText = vi.fn(async () => {});
    // The clipboard's owner offers no text/plain (xclip, xterm): the page's own read finds nothing.
    const readText = vi.fn(async () => "");
    Object.defineProperty(navigator, "clipboard", { value: { writeText, readText }, configurable: true });
    shell.on("clipboard_read_text", { success: true, text: "pasted" });
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const searchBox = () => screen.queryByRole("textbox", { name: "Search terminal content" });
    // [key, modifiers, whether the emulator sends the key's own input, with a selection, what the view does]
    const rows: Array<[string, KeyboardEventInit, boolean, boolean, "copy" | "paste" | "search" | null]> = [
      ["c", { ctrlKey: true }, true, false, null],
      // Ctrl+C interrupts even with a selection, which it copies too.
      ["c", { ctrlKey: true }, true, true, "copy"],
      ["v", { ctrlKey: true }, true, false, null],
      ["f", { ctrlKey: true }, true, false, null],
      ["C", { ctrlKey: true, shiftKey: true }, false, true, "copy"],
      ["C", { ctrlKey: true, shiftKey: true }, false, false, null],
      ["V", { ctrlKey: true, shiftKey: true }, false, false, "paste"],
      ["Insert", { shiftKey: true }, false, false, "paste"],
      ["F", { ctrlKey: true, shiftKey: true }, false, false, "search"],
      // Other keys and other modifiers go to the program.
      ["Insert", {}, true, false, null],
      ["c", { ctrlKey: true, altKey: true }, true, true, null],
      ["d", { ctrlKey: true }, true, false, null],
    ];
    for (const [key, mods, sent, selected, effect] of rows) {
      const what = `${JSON.stringify(mods)} ${key}${selected ? " with a selection" : ""}`;
      term.select(selected ? "selected text" : "");
      writeText.mockClear();
      term.pasted = [];
      let pressed = term.press({ key: "Shift" });
      await act(async () => {
        pressed = term.press({ key, ...mods });
        await flushPromises();
      });
      const { passed, event } = pressed;
      expect(passed, what).toBe(sent);
      // A consumed key has no default action either (the browser's own paste or find).
      expect(event.defaultPrevented, what).toBe(!sent);
      expect(writeText.mock.calls, what).toEqual(effect === "copy" ? [["selected text"]] : []);
      expect(term.pasted, what).toEqual(effect === "paste" ? ["pasted"] : []);
      expect(searchBox() !== null, what).toBe(effect === "search");
      if (effect === "search") {
        await userEvent.keyboard("{Escape}");
        expect(searchBox()).toBeNull();
      }
    }
    // Only the pastes went out as input: the emulator itself sends the keys it is left.
    expect(shell.callsOf("terminal_write")).toEqual([{ id: "slot-1", data: "pasted" }, { id: "slot-1", data: "pasted" }]);
  });

  it("puts the terminal's own keys on Cmd on Apple systems, leaving Ctrl to the program", () => {
    const apple = { shiftEnter: true, apple: true };
    const press = (key: string, mods: Partial<KeyboardEvent>) =>
      terminalKeyAction({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods }, apple);
    expect([press("c", { metaKey: true }), press("v", { metaKey: true }), press("f", { metaKey: true })]).toEqual(["copy", "paste", "search"]);
    expect([press("c", { ctrlKey: true }), press("v", { ctrlKey: true }), press("f", { ctrlKey: true })]).toEqual(["copyAndSend", "send", "send"]);
    // Elsewhere Meta is no terminal key.
    expect(terminalKeyAction({ key: "v", ctrlKey: false, shiftKey: false, altKey: false, metaKey: true }, { shiftEnter: true, apple: false })).toBe("send");
  });

  it("copies on selection when asked, and pastes or copies on right-click", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText, readText: async () => "from clipboard" }, configurable: true });
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    term.select("one");
    expect(writeText).not.toHaveBeenCalled();
    useInteractionSettingsStore.getState().setPreference("copyOnSelect", true);
    term.select("two");
    expect(writeText).toHaveBeenCalledWith("two");

    const screenEl = document.querySelector(".qv-terminal__screen")!;
    screenEl.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(writeText).toHaveBeenLastCalledWith("two");
    term.select("");
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screenEl.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    await flushPromises();
    expect(term.pasted).toEqual(["from clipboard"]);
  });

  it("pastes the primary selection on a middle click, the program's when it tracks the mouse, and never the engine's own paste", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => {}, readText: async () => "page clipboard" }, configurable: true });
    shell.on("clipboard_read_text", (args: Record<string, unknown>) =>
      args.selection === "primary" ? { success: true, text: "PRIMARY-text" } : { success: true, text: "CLIPBOARD-text" });
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const widget = term.element!.querySelector(".xterm-screen")!;
    // [the program's mouse tracking, button, Shift held, what is pasted]
    const rows: Array<["none" | "vt200", number, boolean, string[]]> = [
      ["none", 1, false, ["PRIMARY-text"]],
      ["none", 1, true, ["PRIMARY-text"]],
      ["none", 0, false, []],
      ["none", 2, false, []],
      // The program takes the click (the emulator reports it); Shift pastes all the same.
      ["vt200", 1, false, []],
      ["vt200", 1, true, ["PRIMARY-text"]],
    ];
    for (const [tracking, button, shiftKey, pasted] of rows) {
      const what = `${tracking} button ${button}${shiftKey ? " with Shift" : ""}`;
      term.modes.mouseTrackingMode = tracking;
      term.pasted = [];
      shell.calls.length = 0;
      await act(async () => {
        widget.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button, shiftKey }));
        await flushPromises();
      });
      expect(term.pasted, what).toEqual(pasted);
      expect(shell.callsOf("clipboard_read_text"), what).toEqual(pasted.length > 0 ? [{ selection: "primary" }] : []);
    }
    // The engine pastes the clipboard into the widget on a middle click too: that paste never reaches the widget.
    const reached = vi.fn();
    widget.addEventListener("paste", reached);
    const enginePaste = new Event("paste", { bubbles: true, cancelable: true });
    widget.dispatchEvent(enginePaste);
    expect(enginePaste.defaultPrevented).toBe(true);
    expect(reached).not.toHaveBeenCalled();

    // Without an owner of the primary selection nothing is pasted: never the clipboard in its place.
    shell.on("clipboard_read_text", (args: Record<string, unknown>) =>
      args.selection === "primary" ? { success: true, text: "" } : { success: true, text: "CLIPBOARD-text" });
    term.modes.mouseTrackingMode = "none";
    term.pasted = [];
    await act(async () => {
      widget.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 1 }));
      await flushPromises();
    });
    expect(term.pasted).toEqual([]);
  });

  it("keeps the keys typed after a paste key (Shift+Enter too) behind the pasted text, however long the clipboard takes", async () => {
    const reads: Array<(reply: unknown) => void> = [];
    shell.on("clipboard_read_text", () => new Promise((resolve) => reads.push(resolve)));
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const sent = () => shell.callsOf("terminal_write").map((c) => c.data);
    await act(async () => {
      term.type("echo ");
      term.press({ key: "V", ctrlKey: true, shiftKey: true });
      // Typed while the clipboard is read: held.
      term.type("-");
      term.press({ key: "Insert", shiftKey: true });
      term.press({ key: "Enter", shiftKey: true });
      term.type("\r");
      await flushPromises();
    });
    expect(sent()).toEqual(["echo "]);
    // The second read answers first: it still waits for the first paste.
    await act(async () => {
      reads[1]({ success: true, text: "two" });
      await flushPromises();
    });
    expect(sent()).toEqual(["echo "]);
    await act(async () => {
      reads[0]({ success: true, text: "one" });
      await flushPromises();
    });
    expect(sent()).toEqual(["echo ", "one", "-", "two", SHIFT_ENTER_SEQUENCE, "\r"]);
    // Nothing waits any more: keys go out at once again.
    act(() => term.type("x"));
    expect(sent().at(-1)).toBe("x");
  });

  it("pastes the desktop's clipboard text, and the page's own only where the desktop finds none", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // [the desktop's answer (a string rejects), what the page's own read finds, what is pasted]
    const rows: Array<[unknown, string, string]> = [
      [{ success: true, text: "from-xclip 42" }, "", "from-xclip 42"],
      [{ success: true, text: "desk" }, "page", "desk"],
      [{ success: true, text: "" }, "page only", "page only"],
      [{ success: false, error: "the clipboard's owner did not answer" }, "page", "page"],
      ["Command clipboard_read_text not allowed by ACL", "page", "page"],
      [{ success: true, text: "" }, "", ""],
    ];
    for (const [answer, page, pasted] of rows) {
      const what = `${JSON.stringify(answer)} / ${JSON.stringify(page)}`;
      FakeTerminal.all = [];
      if (typeof answer === "string") shell.reject("clipboard_read_text", answer);
      else shell.on("clipboard_read_text", answer);
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => {}, readText: async () => page }, configurable: true });
      const view = render(<TerminalView id="slot-1" />);
      await flushPromises();
      const term = lastTerminal();
      await act(async () => {
        term.press({ key: "Insert", shiftKey: true });
        await flushPromises();
      });
      expect(term.pasted, what).toEqual(pasted === "" ? [] : [pasted]);
      view.unmount();
    }
    // Only the failures are logged.
    expect(warn).toHaveBeenCalledTimes(2);
    warn.mockRestore();
  });

  it("opens only web addresses, follows font and theme changes", async () => {
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal() as FakeTerminal & { openLink(uri: string): void };
    term.openLink("HTTPS://example.com/x");
    term.openLink("file:///etc/passwd");
    expect(shell.callsOf("window_open_external")).toEqual([{ url: "HTTPS://example.com/x" }]);

    term.fitTo = { cols: 70, rows: 20 };
    act(() => useInteractionSettingsStore.getState().setPreference("fontSize", 18));
    expect(term.options.fontSize).toBe(18);
    await flushPromises();
    expect(shell.callsOf("terminal_resize").at(-1)).toEqual({ id: "slot-1", cols: 70, rows: 20 });

    act(() => useThemeSettingsStore.getState().setTheme(themeById("github-light")!));
    const theme = term.options.theme as Record<string, string>;
    expect(theme.background).toBe(themeById("github-light")!.terminal.background);
    // The view's surface paints the light background; the widget's layers paint none of their own
    // (each would be one more fill of the whole terminal on every redraw).
    const painted = (sel: string) => (term.element!.matches(sel) ? term.element! : term.element!.querySelector<HTMLElement>(sel)!).style.backgroundColor;
    for (const sel of [".xterm", ".xterm-viewport"]) expect(painted(sel), sel).toBe("");
    act(() => useThemeSettingsStore.getState().setColorMode("dark"));
    expect((term.options.theme as Record<string, string>).background).toBe(themeById("quorvelle-dark")!.terminal.background);
  });

  /** The search marks shown: [line, first cell, width, whether it is the current match's]. */
  const marks = (term: FakeTerminal) =>
    term.decorations.map((d): [number, number, number, boolean] => [d.line, d.x, d.width, d.classes.includes("qv-terminal-match--current")]);
  const byCell = (list: Array<[number, number, number, boolean]>) => [...list].sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const openSearch = async (term: FakeTerminal) => {
    act(() => void term.press({ key: "F", ctrlKey: true, shiftKey: true }));
    return screen.findByRole("textbox", { name: "Search terminal content" });
  };

  it("searches the buffer after a pause, marks each occurrence with the current line's apart, steps and closes with Escape", async () => {
    const user = userEvent.setup();
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    term.lines = ["$ make", "Error: one, ERROR two   ", "ok", "  error: three", "ERRORS"];
    const input = await openSearch(term);
    await user.type(input, "error");
    await waitFor(() => expect(screen.getByText("1/3")).toBeTruthy());
    // Only the query's cells are marked, on every matching line, each once; the current line's with a mark of their own.
    expect(byCell(marks(term))).toEqual([[1, 0, 5, true], [1, 12, 5, true], [3, 2, 5, false], [4, 0, 5, false]]);
    const colours = new Set(term.decorations.map((d) => `${d.backgroundColor}`));
    expect(colours.size).toBe(2);
    await user.keyboard("{Enter}");
    expect(screen.getByText("2/3")).toBeTruthy();
    expect(byCell(marks(term))).toEqual([[1, 0, 5, false], [1, 12, 5, false], [3, 2, 5, true], [4, 0, 5, false]]);
    await user.keyboard("{Shift>}{Enter}{/Shift}{Shift>}{Enter}{/Shift}");
    expect(screen.getByText("3/3")).toBeTruthy();
    expect(byCell(marks(term))).toEqual([[1, 0, 5, false], [1, 12, 5, false], [3, 2, 5, false], [4, 0, 5, true]]);
    await user.clear(input);
    await user.type(input, "nothing");
    await waitFor(() => expect(screen.getByText("0/0")).toBeTruthy());
    expect(marks(term)).toEqual([]);
    expect((screen.getByRole("button", { name: "Next match" }) as HTMLButtonElement).disabled).toBe(true);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("region", { name: "Terminal search" })).toBeNull();
  });

  it("brings the current match into view clear of the search box: scrolled when the buffer can, else the box moves down", async () => {
    const user = userEvent.setup();
    // A screen of 24 rows of 20 px under a box 32 px high, 4 px from the top: the box covers two rows.
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(32);
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const screenEl = term.element!.querySelector(".xterm-screen")!;
    vi.spyOn(screenEl, "getBoundingClientRect").mockReturnValue({ height: 480, width: 800, top: 0, left: 0 } as DOMRect);
    term.lines = Array.from({ length: 100 }, (_, i) => (i === 0 || i === 50 || i === 90 ? `hit ${i}` : `line ${i}`));
    term.viewportY = 76;
    const input = await openSearch(term);
    const box = screen.getByRole("region", { name: "Terminal search" });
    await user.type(input, "hit");
    await waitFor(() => expect(screen.getByText("1/3")).toBeTruthy());
    // Line 0 is the first line of the buffer: it cannot come down from under the box, so the box goes.
    expect(term.scrollToLine).toHaveBeenLastCalledWith(0);
    expect(term.viewportY).toBe(0);
    expect(box.hasAttribute("data-below")).toBe(true);
    await user.keyboard("{Enter}");
    // Line 50 is out of view: scrolled to the middle of the screen, and the box goes back up.
    expect(term.scrollToLine).toHaveBeenLastCalledWith(38);
    expect(box.hasAttribute("data-below")).toBe(false);
    // Line 90 sits in the view's top rows once scrolled there: scrolled down into the clear.
    term.viewportY = 89;
    await user.keyboard("{Enter}");
    expect(term.scrollToLine).toHaveBeenLastCalledWith(78);
    expect(box.hasAttribute("data-below")).toBe(false);
  });

  it("takes its marks away when the search closes or finds nothing, and leaves the user's selection alone", async () => {
    const user = userEvent.setup();
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    term.lines = ["$ make", "Error: one", "ok"];
    term.select("one");
    let input = await openSearch(term);
    await user.type(input, "error");
    await waitFor(() => expect(marks(term)).toHaveLength(1));
    await user.keyboard("{Escape}");
    expect(marks(term)).toEqual([]);
    expect(term.focus).toHaveBeenCalled();

    input = await openSearch(term);
    await user.type(input, "ok");
    await waitFor(() => expect(marks(term)).toHaveLength(1));
    await user.type(input, "xyz");
    await waitFor(() => expect(screen.getByText("0/0")).toBeTruthy());
    expect(marks(term)).toEqual([]);
    await user.click(screen.getByRole("button", { name: "Close search" }));
    expect(term.selection).toBe("one");
  });

  it("counts output as pending until the emulator has parsed it, and gives it back when the view goes", async () => {
    const view = render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    const { pageBacklog } = await import("./flowControl");
    const before = pageBacklog.size;
    shell.emit("terminal:data", { id: "slot-1", data: "x".repeat(1000) });
    shell.emit("terminal:data", { id: "slot-1", data: "y".repeat(500) });
    expect(pageBacklog.size - before).toBe(1500);
    term.unparsed.shift()!();
    expect(pageBacklog.size - before).toBe(500);
    // Long output reaches the emulator in pieces, each counted until it is parsed; the page's
    // first output in the small pieces of a page whose emulator code is not warm yet.
    const long = "z".repeat(COLD_WRITE + 10);
    term.written.length = 0;
    shell.emit("terminal:data", { id: "slot-1", data: long });
    expect(term.written.map((w) => w.length)).toEqual([COLD_WRITE, 10]);
    expect(pageBacklog.size - before).toBe(500 + long.length);
    term.unparsed.splice(1, 1)[0]();
    expect(pageBacklog.size - before).toBe(500 + 10);
    view.unmount();
    expect(pageBacklog.size).toBe(before);
    term.parseAll();
    expect(pageBacklog.size).toBe(before);
  });

  it("holds the terminal's output while its answers are on their way beyond the stream's mark, and lets it go once they are answered", async () => {
    const { TERMINAL_STREAM_HIGH } = await import("./flowControl");
    const { ANSWER_BATCH } = await import("./orderedInput");
    const held: string[] = [];
    const released: string[] = [];
    (window.__QUORVELLE_IPC__ as unknown as { hold: (stream?: string) => () => void }).hold = (stream) => {
      held.push(String(stream));
      return () => released.push(String(stream));
    };
    const replies: Array<() => void> = [];
    shell.on("terminal_write", () => new Promise((resolve) => replies.push(() => resolve({ success: true }))));
    render(<TerminalView id="slot-1" />);
    await flushPromises();
    const term = lastTerminal();
    // A program asks faster than its answers go out: more than the stream's mark of them, given in one task.
    const answer = "\x1b[?1;2c";
    const count = Math.ceil((TERMINAL_STREAM_HIGH + 1) / answer.length);
    for (let i = 0; i < count; i++) term.answer(answer);
    expect(shell.callsOf("terminal_write")).toEqual([]);
    await flushPromises();
    const calls = shell.callsOf("terminal_write");
    expect(calls.length).toBe(Math.ceil((count * answer.length) / (ANSWER_BATCH - (ANSWER_BATCH % answer.length))));
    expect(calls.map((c) => c.data).join("")).toBe(answer.repeat(count));
    expect(calls.every((c) => c.answer === true)).toBe(true);
    expect(held).toEqual(["terminal:slot-1"]);
    // Some answered: still behind. All answered: the terminal's output flows again.
    replies.splice(0, 1).forEach((r) => r());
    await flushPromises();
    expect(released).toEqual([]);
    replies.splice(0).forEach((r) => r());
    await flushPromises();
    expect(released).toEqual(["terminal:slot-1"]);
  });
});

describe("flow control", () => {
  it("holds deliveries above the high mark and releases them below the low mark", () => {
    const release = vi.fn();
    const hold = vi.fn(() => release);
    const backlog = new WriteBacklog({ hold }, 100, 20);
    const a = new EmulatorBacklog(backlog);
    const b = new EmulatorBacklog(backlog);
    const doneA = a.written(80);
    b.written(30);
    expect(hold).toHaveBeenCalledTimes(1);
    b.written(50);
    expect(hold).toHaveBeenCalledTimes(1);
    doneA();
    doneA();
    expect(backlog.size).toBe(80);
    expect(release).not.toHaveBeenCalled();
    b.close();
    expect(backlog.size).toBe(0);
    expect(release).toHaveBeenCalledTimes(1);
    expect(backlog.holding).toBe(false);
  });

  it("writes a page's first output in small pieces, and the rest in full ones", () => {
    const sizes = new PieceSizes();
    const taken: number[] = [];
    // Output of 256 Ki characters at a time: the first megabyte in small pieces, from there full ones.
    for (let i = 0; i < 6; i++) taken.push(sizes.take(COLD_CHARS / 4));
    expect(taken).toEqual([COLD_WRITE, COLD_WRITE, COLD_WRITE, COLD_WRITE, MAX_WRITE, MAX_WRITE]);
  });

  it("writes long output in pieces, never between the halves of a character, each counted until parsed", () => {
    const pair = "\u{1F600}"; // two UTF-16 units
    const cases: Array<[string, string, number]> = [
      ["empty", "", 0],
      ["short", "abc", 1],
      ["exactly one piece", "a".repeat(MAX_WRITE), 1],
      ["long", "b".repeat(2 * MAX_WRITE + 5), 3],
      ["a pair across a boundary", "c".repeat(MAX_WRITE - 1) + pair + "d", 2],
    ];
    for (const [name, data, pieces] of cases) {
      const writes: string[] = [];
      const counted: number[] = [];
      let parsed = 0;
      writeInPieces({ write: (d, cb) => { writes.push(d); cb(); } }, data, (n) => {
        counted.push(n);
        return () => (parsed += n);
      });
      expect(writes, name).toHaveLength(pieces);
      expect(writes.join(""), name).toBe(data);
      expect(writes.every((w) => w.length <= MAX_WRITE), name).toBe(true);
      expect(writes.every((w) => !/[\uD800-\uDBFF]$/.test(w)), name).toBe(true);
      expect(counted, name).toEqual(writes.map((w) => w.length));
      expect(parsed, name).toBe(data.length);
    }
  });

  it("asks the shell to hold when its IPC offers it, and does nothing otherwise", async () => {
    const { shellDeliveryGate } = await import("./flowControl");
    installFakeShell();
    expect(() => shellDeliveryGate().hold()()).not.toThrow();
    const released = vi.fn();
    (window.__QUORVELLE_IPC__ as unknown as { hold: () => () => void }).hold = () => released;
    const r = shellDeliveryGate().hold();
    r();
    r();
    expect(released).toHaveBeenCalledTimes(1);
  });
});

describe("KeyedDispatcher", () => {
  it("subscribes once while anyone listens and unsubscribes after the last", () => {
    const deliver: Array<(id: string, d: string) => void> = [];
    const stop = vi.fn();
    const d = new KeyedDispatcher<[string]>(() => (cb) => {
      deliver.push(cb);
      return stop;
    });
    const a = vi.fn();
    const any = vi.fn();
    const offA = d.on("a", a);
    const offAny = d.onAny(any);
    expect(deliver).toHaveLength(1);
    deliver[0]("a", "1");
    deliver[0]("b", "2");
    expect(a.mock.calls).toEqual([["1"]]);
    expect(any.mock.calls).toEqual([["a", "1"], ["b", "2"]]);
    offA();
    offA();
    expect(stop).not.toHaveBeenCalled();
    offAny();
    expect(stop).toHaveBeenCalledTimes(1);
    expect(d.connected).toBe(false);
  });
});
