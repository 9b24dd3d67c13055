// The dictation widget window's content: status, level meter, record and
// cancel buttons, and the shortcut hint.
import { useEffect } from "react";
import { Button } from "../components/Button";
import { useVoiceController } from "./useVoiceController";
import "./voice.css";

const BARS = 7;

export function VoiceWidget() {
  const voice = useVoiceController();
  const { status, settings, ready, pending, unavailable, microphoneMissing } = voice;
  const recording = status.state === "recording";
  const transcribing = status.state === "transcribing";

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void voice.cancelRecording();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [recording, voice]);

  // Never "Ready" for dictation that can only fail: the hint says why instead.
  // Without a microphone, Record stays offered: it checks again first.
  const statusText = recording ? "Recording" : transcribing ? "Transcribing"
    : unavailable ? (microphoneMissing ? "No microphone" : "Not available")
    : settings.enabled ? "Ready to dictate" : "Turned off";
  const percent = Math.round(status.level * 100);

  return (
    <main className="qv-voice-widget" data-page="VoiceWidget" aria-label="QuorVoice dictation">
      <header className="qv-voice-widget__head">
        <h1>QuorVoice</h1>
        <span aria-live="polite">{statusText}</span>
      </header>
      <div
        className="qv-voice-meter"
        role="meter"
        aria-label="Microphone level"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        {Array.from({ length: BARS }, (_, i) => (
          <span
            key={i}
            className="qv-voice-meter__bar"
            data-lit={recording && status.level >= (i + 1) / 8 ? "true" : "false"}
            style={{ height: `${8 + 4 * i}px` }}
          />
        ))}
      </div>
      <div className="qv-voice-widget__actions">
        <Button
          variant={recording ? "primary" : "secondary"}
          size="md"
          icon={recording ? "stop" : "voice"}
          aria-label={recording ? "Stop recording and transcribe" : "Start recording"}
          disabled={!ready || !settings.enabled || (unavailable !== null && !microphoneMissing) || pending || transcribing}
          onClick={() => void (recording ? voice.stopRecording() : voice.startRecording())}
        >
          {recording ? "Stop" : transcribing ? "Processing…" : "Record"}
        </Button>
        {recording && (
          <Button
            size="md"
            aria-label="Cancel recording"
            aria-keyshortcuts="Escape"
            disabled={pending}
            onClick={() => void voice.cancelRecording()}
          >
            Cancel
          </Button>
        )}
      </div>
      <p className="qv-voice-widget__hint">
        {unavailable ?? (settings.enabled
          ? `Hold ${settings.shortcut} to dictate into your selected output. Press Escape to cancel.`
          : "Turn on QuorVoice in Settings to dictate.")}
      </p>
      {voice.error && voice.error !== unavailable && <p className="qv-alert-line" role="alert">{voice.error}</p>}
    </main>
  );
}
