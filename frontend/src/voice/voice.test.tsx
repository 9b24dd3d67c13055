import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import QuorVoicePage from "../pages/QuorVoicePage";
import { flushPromises, installFakeShell, type FakeShell } from "../test/fakeShell";
import { VoiceWidget } from "./VoiceWidget";
import {
  DEFAULT_VOICE_SETTINGS, FALLBACK_ERROR_TEXT, settingsValid, voiceErrorText, type VoiceSettings,
} from "./voiceModel";

const settings = (change: Partial<VoiceSettings> = {}): VoiceSettings => ({ ...DEFAULT_VOICE_SETTINGS, ...change });
const idle = { state: "idle", level: 0, error: null };

describe("settings check", () => {
  it.each([
    [{}, true],
    [{ shortcut: "Super+Alt+F12" }, true],
    [{ shortcut: "Ctrl+Ctrl+F9" }, false],
    [{ shortcut: "F25" }, false],
    [{ shortcut: "Ctrl+Alt+Shift+Super+CommandOrControl+F1" }, false],
    [{ shortcut: "Ctrl+Alt+Shift+Super+F1" }, true],
    [{ shortcut: "Ctrl + F9" }, false],
    [{ shortcut: "F09" }, false],
    [{ model: "distil-whisper-large-v3-en", language: "hu" }, false],
    [{ model: "distil-whisper-large-v3-en", language: "auto" }, true],
    [{ provider: "openai", model: "whisper-large-v3" }, false],
    [{ provider: "openai", model: "whisper-1", language: "nl" }, true],
    [{ outputTarget: "paste" }, false],
    [{ enabled: "yes" as unknown as boolean }, false],
  ])("%j is valid: %s", (change, valid) => {
    expect(settingsValid(settings(change))).toBe(valid);
  });

  it.each([
    ["not signed in", "Sign in to use QuorVoice."],
    ["  voice is busy \n", "QuorVoice is busy. Finish the current recording first."],
    ["could not save voice settings", "Could not save QuorVoice settings."],
    ["voice settings unavailable", "Could not save QuorVoice settings."],
    ["unsupported shortcut modifier", "Choose a supported shortcut, provider, model and language."],
    ["invalid settings", "Choose a supported shortcut, provider, model and language."],
    ["shortcut must end in F1 through F24", "The shortcut must end in a function key (F1–F24)."],
    ["paste unavailable; transcript copied to clipboard", "Pasting failed — the transcript is on your clipboard"],
    [new Error("no audio captured"), "No audio was captured. Hold the shortcut a little longer."],
    ["Command voice_start not found", FALLBACK_ERROR_TEXT],
    [{ any: "thing" }, FALLBACK_ERROR_TEXT],
  ])("%j is shown as %j", (error, shown) => {
    expect(voiceErrorText(error)).toBe(shown);
  });
});

function voiceShell(current: VoiceSettings = settings(), status: unknown = idle): FakeShell {
  const shell = installFakeShell();
  let stored = current;
  shell
    .on("voice_get_settings", () => stored)
    .on("voice_get_status", status)
    .on("voice_set_settings", (args: Record<string, unknown>) => {
      stored = args.settings as VoiceSettings;
      return null;
    })
    .on("voice_start", null)
    .on("voice_stop", null)
    .on("voice_cancel", null)
    .on("voice_show_widget", null)
    // The page's sidebar.
    .on("config_get_all", {});
  return shell;
}

function renderPage() {
  return render(
    <MemoryRouter>
      <QuorVoicePage />
    </MemoryRouter>,
  );
}

const fields = () => screen.getByRole("group", { name: "Dictation preferences" }) as HTMLFieldSetElement;

describe("voice settings form", () => {
  it("reads the settings, switches models with the provider, and saves the shown settings", async () => {
    const shell = voiceShell(settings({ enabled: true, shortcut: "Alt+F10" }));
    renderPage();
    await waitFor(() => expect(fields().disabled).toBe(false));
    expect((screen.getByRole("textbox", { name: "Push-to-talk shortcut" }) as HTMLInputElement).value).toBe("Alt+F10");

    const provider = screen.getByRole("combobox", { name: "Transcription provider" });
    const model = () => (screen.getByRole("combobox", { name: "Transcription model" }) as HTMLSelectElement).value;
    fireEvent.change(provider, { target: { value: "openai" } });
    expect(model()).toBe("gpt-4o-transcribe");
    fireEvent.change(provider, { target: { value: "groq" } });
    expect(model()).toBe("whisper-large-v3-turbo");
    fireEvent.change(provider, { target: { value: "openai" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Dictation output target" }), { target: { value: "focused-app" } });

    fireEvent.click(screen.getByRole("button", { name: "Save preferences" }));
    expect(await screen.findByText("Preferences saved.")).toBeTruthy();
    expect(shell.callsOf("voice_set_settings")).toEqual([
      { settings: settings({ enabled: true, shortcut: "Alt+F10", provider: "openai", model: "gpt-4o-transcribe", outputTarget: "focused-app" }) },
    ]);
  });

  it("says on the page, and when saving, that dictation is not available here", async () => {
    voiceShell(settings(), { ...idle, unavailable: "voice cloud is not configured" });
    renderPage();
    await waitFor(() => expect(fields().disabled).toBe(false));
    const reason = "Dictation is not available in this build: it has no QuorVoice cloud and no sign-in.";
    expect(screen.getByRole("note").textContent).toContain(reason);
    fireEvent.click(screen.getByRole("button", { name: "Save preferences" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "Preferences saved. They take effect once dictation is available.",
    );
    // The reason is said once, not again as an error line.
    expect(screen.getAllByText(reason, { exact: false })).toHaveLength(1);
  });

  it("refuses settings that fail the check, and keeps the edits after a failed save", async () => {
    const shell = voiceShell();
    renderPage();
    await waitFor(() => expect(fields().disabled).toBe(false));
    const shortcut = screen.getByRole("textbox", { name: "Push-to-talk shortcut" });
    fireEvent.change(shortcut, { target: { value: "Ctrl+Ctrl+F9" } });
    expect(within(fields()).getByRole("alert").textContent).toContain("Choose a supported shortcut, provider, model and language.");
    expect((screen.getByRole("button", { name: "Save preferences" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(shortcut, { target: { value: "Ctrl+F8" } });
    shell.reject("voice_set_settings", "shortcut unavailable");
    fireEvent.click(screen.getByRole("button", { name: "Save preferences" }));
    expect(await screen.findByText("Could not register this shortcut. Another app may be using it.")).toBeTruthy();
    expect((shortcut as HTMLInputElement).value).toBe("Ctrl+F8");
    expect(screen.queryByText("Preferences saved.")).toBeNull();
  });

  it("is disabled while recording, and a settings event before the first read wins", async () => {
    const shell = voiceShell(settings({ shortcut: "F2" }), { state: "recording", level: 0.2, error: null });
    shell.holdListens = true;
    renderPage();
    shell.releaseListens();
    shell.emit("voice://settings", settings({ shortcut: "F7", enabled: true }));
    await waitFor(() => expect(shell.callsOf("voice_get_settings")).toHaveLength(1));
    await act(() => flushPromises());
    expect((screen.getByRole("textbox", { name: "Push-to-talk shortcut" }) as HTMLInputElement).value).toBe("F7");
    expect(fields().disabled).toBe(true);
    act(() => shell.emit("voice://status", { state: "idle", level: 0, error: "not signed in" }));
    expect(fields().disabled).toBe(false);
    expect(screen.getByText("Sign in to use QuorVoice.")).toBeTruthy();
    // An event with invalid settings is ignored.
    act(() => shell.emit("voice://settings", settings({ shortcut: "F99" })));
    expect((screen.getByRole("textbox", { name: "Push-to-talk shortcut" }) as HTMLInputElement).value).toBe("F7");
  });

  it("shows the widget from the form and maps its failure", async () => {
    const shell = voiceShell();
    renderPage();
    await waitFor(() => expect(fields().disabled).toBe(false));
    shell.reject("voice_show_widget", "widget unavailable");
    fireEvent.click(screen.getByRole("button", { name: "Show voice widget" }));
    expect(await screen.findByText("Could not open the voice widget.")).toBeTruthy();
  });
});

describe("voice widget", () => {
  it("with dictation off, the record button is disabled and the hint asks to turn it on", async () => {
    const shell = voiceShell();
    render(<VoiceWidget />);
    await waitFor(() => expect(shell.callsOf("voice_get_status")).toHaveLength(1));
    await act(() => flushPromises());
    expect(screen.getByText("Turned off")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Start recording" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Turn on QuorVoice in Settings to dictate.")).toBeTruthy();
  });

  it("in a build without the voice cloud it says so instead of Ready, and offers no recording", async () => {
    const shell = voiceShell(settings({ enabled: true }), { ...idle, unavailable: "voice cloud is not configured" });
    render(<VoiceWidget />);
    await waitFor(() => expect(shell.callsOf("voice_get_status")).toHaveLength(1));
    await act(() => flushPromises());
    expect(screen.queryByText("Ready to dictate")).toBeNull();
    expect(screen.getByText("Not available")).toBeTruthy();
    expect(screen.getByText("Dictation is not available in this build: it has no QuorVoice cloud and no sign-in.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Start recording" }) as HTMLButtonElement).disabled).toBe(true);
  });

  describe("without a microphone", () => {
    const NO_MIC = "No microphone found. Connect a microphone and try again.";
    const noMic = { ...idle, unavailable: "no microphone available" };

    it("says so before any recording instead of Ready, and Record checks again before starting", async () => {
      const shell = voiceShell(settings({ enabled: true }), noMic);
      render(<VoiceWidget />);
      await waitFor(() => expect(shell.callsOf("voice_get_status")).toHaveLength(1));
      await act(() => flushPromises());
      expect(screen.queryByText("Ready to dictate")).toBeNull();
      expect(screen.getByText("No microphone")).toBeTruthy();
      expect(screen.getByText(NO_MIC)).toBeTruthy();
      const record = screen.getByRole("button", { name: "Start recording" }) as HTMLButtonElement;
      expect(record.disabled).toBe(false);

      // Still none: the status is asked again, nothing starts, and the line is not said twice.
      fireEvent.click(record);
      await waitFor(() => expect(shell.callsOf("voice_get_status")).toHaveLength(2));
      await act(() => flushPromises());
      expect(shell.callsOf("voice_start")).toHaveLength(0);
      expect(screen.getAllByText(NO_MIC)).toHaveLength(1);
      expect(screen.queryByRole("alert")).toBeNull();

      // One was connected meanwhile: the check passes and the recording starts.
      shell.on("voice_get_status", idle);
      fireEvent.click(record);
      await waitFor(() => expect(shell.callsOf("voice_start")).toHaveLength(1));
      expect(shell.callsOf("voice_get_status")).toHaveLength(3);
      expect(screen.getByText("Ready to dictate")).toBeTruthy();
    });

    it("a recording that found none (the shortcut's) turns the view to it; one that got audio turns it back", async () => {
      const shell = voiceShell(settings({ enabled: true, shortcut: "F8" }));
      render(<VoiceWidget />);
      await waitFor(() => expect(screen.getByText("Ready to dictate")).toBeTruthy());
      act(() => shell.emit("voice://status", { state: "recording", level: 0, error: null }));
      act(() => shell.emit("voice://status", { state: "idle", level: 0, error: "no microphone available" }));
      expect(screen.getByText("No microphone")).toBeTruthy();
      expect(screen.getAllByText(NO_MIC)).toHaveLength(1);
      act(() => shell.emit("voice://status", { state: "recording", level: 0, error: null }));
      act(() => shell.emit("voice://status", { state: "transcribing", level: 0, error: null }));
      act(() => shell.emit("voice://status", { state: "idle", level: 0, error: null }));
      expect(screen.getByText("Ready to dictate")).toBeTruthy();
      expect(screen.getByText("Hold F8 to dictate into your selected output. Press Escape to cancel.")).toBeTruthy();
    });

    it("is asked again when the hidden widget window is shown, not at every change", async () => {
      const shell = voiceShell(settings({ enabled: true }));
      render(<VoiceWidget />);
      await waitFor(() => expect(screen.getByText("Ready to dictate")).toBeTruthy());
      act(() => shell.emit("voice://level", 0.2));
      act(() => shell.emit("voice://status", { state: "idle", level: 0, error: null }));
      expect(shell.callsOf("voice_get_status")).toHaveLength(1);
      shell.on("voice_get_status", noMic);
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await waitFor(() => expect(screen.getByText("No microphone")).toBeTruthy());
      expect(shell.callsOf("voice_get_status")).toHaveLength(2);
    });
  });

  it("records, meters, stops, and cancels with Escape", async () => {
    const shell = voiceShell(settings({ enabled: true, shortcut: "Ctrl+F9" }));
    render(<VoiceWidget />);
    const record = await screen.findByRole("button", { name: "Start recording" });
    await waitFor(() => expect((record as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText("Hold Ctrl+F9 to dictate into your selected output. Press Escape to cancel.")).toBeTruthy();
    fireEvent.click(record);
    await waitFor(() => expect(shell.callsOf("voice_start")).toHaveLength(1));

    act(() => shell.emit("voice://status", { state: "recording", level: 0, error: null }));
    act(() => shell.emit("voice://level", 0.3));
    const meter = screen.getByRole("meter", { name: "Microphone level" });
    expect(meter.getAttribute("aria-valuenow")).toBe("30");
    const lit = [...meter.querySelectorAll("[data-lit]")].map((b) => b.getAttribute("data-lit"));
    expect(lit).toEqual(["true", "true", "false", "false", "false", "false", "false"]);
    act(() => shell.emit("voice://level", Number.NaN));
    expect(meter.getAttribute("aria-valuenow")).toBe("0");

    expect(screen.getByText("Recording")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(shell.callsOf("voice_cancel")).toHaveLength(1));
    // One action at a time: Stop takes clicks again once the cancel has been answered.
    const stop = screen.getByRole("button", { name: "Stop recording and transcribe" }) as HTMLButtonElement;
    await waitFor(() => expect(stop.disabled).toBe(false));
    fireEvent.click(stop);
    await waitFor(() => expect(shell.callsOf("voice_stop")).toHaveLength(1));

    act(() => shell.emit("voice://status", { state: "transcribing", level: 0, error: null }));
    const processing = screen.getByRole("button", { name: "Start recording" }) as HTMLButtonElement;
    expect(processing.textContent).toContain("Processing…");
    expect(processing.disabled).toBe(true);
    act(() => shell.emit("voice://status", { state: "idle", level: 0, error: "no audio captured" }));
    expect(screen.getByRole("alert").textContent).toBe("No audio was captured. Hold the shortcut a little longer.");
  });

  it("runs one action at a time", async () => {
    const shell = voiceShell(settings({ enabled: true }));
    let release: (v: unknown) => void = () => {};
    shell.on("voice_start", () => new Promise((resolve) => (release = resolve)));
    render(<VoiceWidget />);
    const record = await screen.findByRole("button", { name: "Start recording" });
    await waitFor(() => expect((record as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(record);
    fireEvent.click(record);
    expect(shell.callsOf("voice_start")).toHaveLength(1);
    await act(async () => {
      release(null);
      await flushPromises();
    });
    expect((record as HTMLButtonElement).disabled).toBe(false);
  });
});
