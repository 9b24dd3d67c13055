// The dictation preferences: shown as the QuorVoice settings tab and on the
// voice page. Edits stay a local copy until they are saved.
import { useState, type FormEvent } from "react";
import { Button } from "../components/Button";
import { Icon } from "../components/Icon";
import { SettingsRow, SettingsSwitch } from "../components/SettingsControls";
import type { VoiceController } from "./useVoiceController";
import {
  LANGUAGES, OUTPUT_TARGETS, PROVIDERS, SETTINGS_INVALID_TEXT, modelsOf, settingsValid, type VoiceSettings,
} from "./voiceModel";
import "./voice.css";

/** The saved note while dictation cannot work here (the form says why above). */
export const SAVED_UNAVAILABLE_TEXT = "Preferences saved. They take effect once dictation is available.";

export function VoiceSettingsForm({ controller }: { controller: VoiceController }) {
  const [edited, setEdited] = useState<VoiceSettings | null>(null);
  const [saved, setSaved] = useState(false);
  const shown = edited ?? controller.settings;
  const valid = settingsValid(shown);
  const disabled = controller.pending || controller.status.state !== "idle" || !controller.ready;

  const edit = (change: Partial<VoiceSettings>) => {
    setEdited({ ...shown, ...change });
    setSaved(false);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!valid || disabled) return;
    if (await controller.saveSettings(shown)) {
      setEdited(null);
      setSaved(true);
    }
  };

  return (
    <section className="qv-voice-form" aria-label="QuorVoice settings">
      <p className="qv-voice-form__intro">
        Dictate with your microphone using cloud transcription. Audio is sent to your selected provider through Quorvelle.
      </p>
      {controller.unavailable && (
        <p className="qv-voice-form__unavailable" role="note">
          <Icon name="alert" size={14} /> {controller.unavailable}
        </p>
      )}
      <form onSubmit={(e) => void submit(e)}>
        <fieldset disabled={disabled} className="qv-voice-form__fields">
          <legend>Dictation preferences</legend>
          <SettingsRow
            title="Enable QuorVoice"
            description="While enabled, QuorVoice reserves the push-to-talk shortcut system-wide. Turn it off to free the key for other apps."
          >
            {(ids) => <SettingsSwitch {...ids} checked={shown.enabled} disabled={disabled} onChange={(enabled) => edit({ enabled })} />}
          </SettingsRow>
          <SettingsRow title="Provider" description="The cloud service that transcribes your recordings.">
            <select
              aria-label="Transcription provider"
              value={shown.provider}
              onChange={(e) => {
                const provider = PROVIDERS.find((p) => p.id === e.target.value);
                if (provider) edit({ provider: provider.id, model: provider.models[0] });
              }}
            >
              {PROVIDERS.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
            </select>
          </SettingsRow>
          <SettingsRow title="Model">
            <select
              aria-label="Transcription model"
              value={shown.model}
              onChange={(e) => {
                if (modelsOf(shown.provider).includes(e.target.value)) edit({ model: e.target.value });
              }}
            >
              {modelsOf(shown.provider).map((m) => <option key={m} value={m}>{m}</option>)}
            </select>
          </SettingsRow>
          <SettingsRow title="Language" description="The language you speak, or Auto-detect.">
            <select
              aria-label="Transcription language"
              value={shown.language}
              onChange={(e) => {
                if (LANGUAGES.some((l) => l.code === e.target.value)) edit({ language: e.target.value });
              }}
            >
              {LANGUAGES.map((l) => <option key={l.code} value={l.code}>{l.label}</option>)}
            </select>
          </SettingsRow>
          <SettingsRow
            title="Push-to-talk shortcut"
            description="Hold to record, release to transcribe. Default: F9. Examples: F8, Ctrl+Shift+F9, Alt+F10."
          >
            <input
              type="text"
              aria-label="Push-to-talk shortcut"
              className="qv-voice-form__shortcut"
              maxLength={64}
              spellCheck={false}
              value={shown.shortcut}
              onChange={(e) => edit({ shortcut: e.target.value })}
            />
          </SettingsRow>
          <SettingsRow
            title="Output target"
            description="Dictation replaces your clipboard. The widget Record button always copies to clipboard. For automatic paste, keep the intended app focused and use the global shortcut."
          >
            <select
              aria-label="Dictation output target"
              value={shown.outputTarget}
              onChange={(e) => {
                if (OUTPUT_TARGETS.some((t) => t.id === e.target.value)) edit({ outputTarget: e.target.value });
              }}
            >
              {OUTPUT_TARGETS.map((t) => <option key={t.id} value={t.id}>{t.label}</option>)}
            </select>
          </SettingsRow>
          {!valid && (
            <p className="qv-alert-line" role="alert">
              <Icon name="alert" size={14} /> {SETTINGS_INVALID_TEXT}
            </p>
          )}
          <div className="qv-voice-form__actions">
            <Button type="submit" variant="primary" size="md" disabled={!valid}>Save preferences</Button>
            <Button size="md" icon="voice" onClick={() => void controller.showWidget()}>Show voice widget</Button>
            {saved && (
              <span className="qv-voice-form__saved" role="status">
                {controller.unavailable ? SAVED_UNAVAILABLE_TEXT : "Preferences saved."}
              </span>
            )}
          </div>
        </fieldset>
      </form>
      {controller.error && controller.error !== controller.unavailable && (
        <p className="qv-alert-line" role="alert">
          <Icon name="alert" size={14} /> {controller.error}
        </p>
      )}
    </section>
  );
}
