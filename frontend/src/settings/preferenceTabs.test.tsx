import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useConfigValuesStore } from "../stores/configValuesStore";
import { installFakeShell } from "../test/fakeShell";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { usePanelLayoutStore } from "../workspace/panelLayoutStore";
import { AppearanceTab } from "./tabs/AppearanceTab";
import { GeneralTab } from "./tabs/GeneralTab";
import { NotificationsTab } from "./tabs/NotificationsTab";
import { SHORTCUT_TEXTS, ShortcutsTab, recordingStep } from "./tabs/ShortcutsTab";
import { TerminalTab, clampFontSize } from "./tabs/TerminalTab";

const prefs = () => useInteractionSettingsStore.getState().preferences;
const bindings = () => useInteractionSettingsStore.getState().bindings;

describe("Terminal tab", () => {
  it.each([
    ["40", 32],
    ["5", 10],
    ["18", 18],
    ["12.5", 12.5],
    ["", null],
    ["   ", null],
    ["abc", null],
    ["Infinity", null],
  ])("a size entry of %j stores %j", (entry, stored) => {
    expect(clampFontSize(entry)).toBe(stored);
  });

  it("stores clamped sizes from the field, ignores a cleared field, and Reset restores both defaults", () => {
    render(<TerminalTab />);
    const size = screen.getByRole("spinbutton", { name: "Terminal font size" });
    fireEvent.change(size, { target: { value: "40" } });
    expect(prefs().fontSize).toBe(32);
    fireEvent.change(size, { target: { value: "" } });
    expect(prefs().fontSize).toBe(32);
    fireEvent.change(screen.getByRole("combobox", { name: "Font family" }), { target: { value: "Courier New" } });
    expect(prefs().fontFamily).toBe("Courier New");
    const preview = screen.getByTestId("terminal-preview");
    expect(preview.style.fontSize).toBe("32px");
    expect(preview.style.fontFamily).toContain("Courier New");
    expect(preview.textContent).toContain("$ ls -la");
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    expect(prefs()).toMatchObject({ fontFamily: "Consolas", fontSize: 14 });
  });

  it("the default shell offers the Linux shells without SSH and saves through config_set", async () => {
    const shell = installFakeShell().on("config_set", { success: true });
    render(<TerminalTab />);
    const select = screen.getByRole("combobox", { name: "Default shell" }) as HTMLSelectElement;
    expect([...select.options].map((o) => [o.textContent, o.value])).toEqual([
      ["Login shell", ""], ["Bash", "bash"], ["Zsh", "zsh"], ["Fish", "fish"],
    ]);
    fireEvent.change(select, { target: { value: "zsh" } });
    await waitFor(() => expect(useConfigValuesStore.getState().values["terminal.defaultShell"]).toBe("zsh"));
    expect(shell.callsOf("config_set")).toEqual([{ key: "terminal.defaultShell", value: "zsh" }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["answers without success", (s: ReturnType<typeof installFakeShell>) => s.on("config_set", { success: false, error: "disk full" })],
    ["rejects", (s: ReturnType<typeof installFakeShell>) => s.reject("config_set", "refused")],
  ])("a shell save that %s shows its line and keeps the old value", async (_name, arrange) => {
    arrange(installFakeShell());
    render(<TerminalTab />);
    fireEvent.change(screen.getByRole("combobox", { name: "Default shell" }), { target: { value: "fish" } });
    expect((await screen.findByRole("alert")).textContent).toBe("Could not save the shell.");
    expect(useConfigValuesStore.getState().values["terminal.defaultShell"]).toBe("");
  });

  it("switches are labelled by their rows and save their preference", () => {
    render(<TerminalTab />);
    const copy = screen.getByRole("switch", { name: "Copy on select" });
    expect(copy.getAttribute("aria-describedby")).toBeTruthy();
    fireEvent.click(copy);
    expect(prefs().copyOnSelect).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Shift+Enter inserts newline" }));
    expect(prefs().shiftEnter).toBe(false);
  });
});

describe("Shortcuts tab recording", () => {
  const press = (init: KeyboardEventInit) => act(() => void fireEvent.keyDown(document.activeElement ?? window, init));
  const status = () => screen.getByRole("status").textContent;
  const button = (label: string) => screen.getByRole("button", { name: `Change ${label} shortcut` });

  it.each([
    [{ key: "a", code: "KeyA" }, "refuse"],
    [{ key: "A", code: "KeyA", shiftKey: true }, "refuse"],
    [{ key: "Enter", code: "Enter" }, "refuse"],
    [{ key: "F5", code: "F5" }, "save"],
    [{ key: "F12", code: "F12", shiftKey: true }, "save"],
    [{ key: "a", code: "KeyA", altKey: true }, "save"],
    [{ key: "Control", code: "ControlLeft", ctrlKey: true }, "ignore"],
    [{ key: "Escape", code: "Escape" }, "cancel"],
    [{ key: "Backspace", code: "Backspace" }, "clear"],
    [{ key: "Delete", code: "Delete" }, "clear"],
  ])("%j is %s", (e, kind) => {
    expect(recordingStep({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...e }).kind).toBe(kind);
  });

  it("refuses a plain letter and keeps recording, accepts F5, and keeps the global handler quiet meanwhile", () => {
    render(<ShortcutsTab />);
    const b = button("Close pane");
    act(() => b.focus());
    fireEvent.click(b);
    expect(b.textContent).toBe("Press keys...");
    expect(status()).toBe(SHORTCUT_TEXTS.recording);
    expect(useInteractionSettingsStore.getState().recording).toBe(true);
    press({ key: "a", code: "KeyA" });
    expect(status()).toBe("Use Ctrl, Alt or a function key to keep normal typing available.");
    expect(b.textContent).toBe("Press keys...");
    press({ key: "F5", code: "F5" });
    expect(bindings().closePane).toBe("F5");
    expect(status()).toBe("Shortcut saved.");
    expect(useInteractionSettingsStore.getState().recording).toBe(false);
  });

  it("the recording handler takes the press before anything else sees it", () => {
    render(<ShortcutsTab />);
    let seen = 0;
    const other = () => seen++;
    window.addEventListener("keydown", other);
    try {
      const b = button("Settings");
      act(() => b.focus());
      fireEvent.click(b);
      const e = new KeyboardEvent("keydown", { key: "F7", bubbles: true, cancelable: true });
      act(() => void b.dispatchEvent(e));
      expect(e.defaultPrevented).toBe(true);
      expect(seen).toBe(0);
    } finally {
      window.removeEventListener("keydown", other);
    }
  });

  it("Backspace unbinds; Escape changes nothing; reassigning reports the previous holder", () => {
    render(<ShortcutsTab />);
    const close = button("Close pane");
    act(() => close.focus());
    fireEvent.click(close);
    press({ key: "Backspace", code: "Backspace" });
    expect(bindings().closePane).toBe("");
    expect(close.textContent).toBe("Unbound");

    fireEvent.click(close);
    press({ key: "Escape", code: "Escape" });
    expect(bindings().closePane).toBe("");

    fireEvent.click(close);
    press({ key: "d", code: "KeyD", ctrlKey: true });
    expect(bindings().closePane).toBe("Ctrl+D");
    expect(bindings().splitRight).toBe("");
    expect(status()).toBe("Reassigned from Split pane horizontally.");
    expect(button("Split pane horizontally").textContent).toBe("Unbound");

    fireEvent.click(screen.getByRole("button", { name: "Reset all" }));
    expect(bindings().splitRight).toBe("Ctrl+D");
    expect(status()).toBe("Defaults restored.");
  });

  it("shows beside each default shell chord what reaches the action in a terminal", () => {
    render(<ShortcutsTab />);
    const note = (label: string) =>
      screen.getByRole("heading", { name: label }).parentElement!.querySelector(".qv-settings-row__description")?.textContent ?? null;
    expect(note("Toggle editor")).toBe("In a terminal: CtrlShiftE (Ctrl+E stays with the shell)");
    expect(note("Split pane horizontally")).toBe("In a terminal: CtrlShiftR (Ctrl+D stays with the shell)");
    expect(note("Split pane vertically")).toBeNull();
    expect(note("QuorSwarm")).toBeNull();
    // A recorded binding acts as recorded in terminals too.
    act(() => useInteractionSettingsStore.getState().setBinding("editor", "Ctrl+K"));
    expect(note("Toggle editor")).toBeNull();
    act(() => useInteractionSettingsStore.getState().resetBindings());
  });

  it("losing focus or leaving the tab ends recording and clears the flag", () => {
    const { unmount } = render(<ShortcutsTab />);
    const b = button("Quick open");
    act(() => b.focus());
    fireEvent.click(b);
    act(() => b.blur());
    expect(b.textContent).not.toBe("Press keys...");
    expect(useInteractionSettingsStore.getState().recording).toBe(false);
    act(() => b.focus());
    fireEvent.click(b);
    expect(useInteractionSettingsStore.getState().recording).toBe(true);
    unmount();
    expect(useInteractionSettingsStore.getState().recording).toBe(false);
  });
});

describe("Notifications tab", () => {
  it("the OS switch is on when the stored value is absent, and a failed save shows its line", async () => {
    useConfigValuesStore.setState({ values: {} });
    installFakeShell().on("config_set", { success: false, error: "disk full" });
    render(<NotificationsTab chime={{ play: async () => true }} />);
    const os = screen.getByRole("switch", { name: "Show OS notifications" }) as HTMLInputElement;
    expect(os.checked).toBe(true);
    fireEvent.click(os);
    expect((await screen.findByRole("alert")).textContent).toBe("Could not save notification preferences.");
    expect(useConfigValuesStore.getState().values["notifications.enabled"]).toBeUndefined();
  });

  it("a saved OS switch updates the mirror", async () => {
    const shell = installFakeShell().on("config_set", { success: true });
    render(<NotificationsTab chime={{ play: async () => true }} />);
    fireEvent.click(screen.getByRole("switch", { name: "Show OS notifications" }));
    await waitFor(() => expect(useConfigValuesStore.getState().values["notifications.enabled"]).toBe(false));
    expect(shell.callsOf("config_set")).toEqual([{ key: "notifications.enabled", value: false }]);
  });

  it("Preview forces the chime and reports when audio cannot play; a later success clears the line", async () => {
    const played: Array<boolean | undefined> = [];
    let works = false;
    useInteractionSettingsStore.getState().setPreference("sound", false);
    render(<NotificationsTab chime={{ play: async (force) => (played.push(force), works) }} />);
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Audio could not play. Check your sound output.");
    works = true;
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(played).toEqual([true, true]);
  });

  it("alert switches save their preferences", () => {
    render(<NotificationsTab chime={{ play: async () => true }} />);
    for (const [name, key] of [["Errors", "errorAlerts"], ["Completed work", "completedAlerts"], ["Stopped or waiting", "stoppedAlerts"],
      ["Terminal notification sounds", "terminalAlerts"], ["Play notification sound", "sound"]] as const) {
      fireEvent.click(screen.getByRole("switch", { name }));
      expect(prefs()[key], name).toBe(false);
    }
  });
});

describe("Appearance tab", () => {
  it("shows nine theme cards with previews; a light pick switches to light and dark mode brings the remembered dark theme back", () => {
    render(<AppearanceTab />);
    const cards = screen.getAllByRole("button", { pressed: true }).concat(screen.getAllByRole("button", { pressed: false }));
    expect(cards).toHaveLength(9);
    fireEvent.click(screen.getByRole("button", { name: "Dracula" }));
    expect(useThemeSettingsStore.getState().theme.id).toBe("dracula");
    const latte = screen.getByRole("button", { name: "Catppuccin Latte" });
    expect(latte.querySelector<HTMLElement>(".qv-theme-card__preview")!.style.getPropertyValue("--preview-bg")).toBeTruthy();
    expect(screen.getByText("Picking one switches Quorvelle to light.")).toBeTruthy();
    fireEvent.click(latte);
    expect(useThemeSettingsStore.getState().theme.isDark).toBe(false);
    expect(screen.getByRole("radio", { name: "Light" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("In use now. Quorvelle keeps this pick while it is light.")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(useThemeSettingsStore.getState().theme.id).toBe("dracula");
    expect(screen.getByRole("button", { name: "Dracula" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "Catppuccin Latte" }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("General tab", () => {
  it("sets the drop mode, the lock and resets the layout", () => {
    usePanelLayoutStore.getState().movePanel("editor", "workspaces");
    render(<GeneralTab />);
    fireEvent.change(screen.getByRole("combobox", { name: "Drop behavior" }), { target: { value: "swap" } });
    expect(usePanelLayoutStore.getState().mode).toBe("swap");
    fireEvent.click(screen.getByRole("switch", { name: "Lock panel and terminal positions" }));
    expect(usePanelLayoutStore.getState().locked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Reset panel layout" }));
    expect(usePanelLayoutStore.getState().panels).toEqual(["workspaces", "files", "terminals", "editor"]);
    expect(screen.getByRole("region", { name: "Panel layout" })).toBeTruthy();
  });
});
