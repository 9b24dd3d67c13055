import { useState } from "react";
import { desktopApi } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { SHELL_TYPES } from "../../terminal/shells";
import {
  DEFAULT_PREFERENCES, FONT_FAMILIES, useInteractionSettingsStore, type FontFamily,
} from "../../shortcuts/shortcuts";
import { useConfigValuesStore } from "../../stores/configValuesStore";
import { terminalFontFamily } from "../../terminal/terminalTheme";
import { SettingsCard, SettingsGroupHeading, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";

export const MIN_FONT_SIZE = 10;
export const MAX_FONT_SIZE = 32;

/** The size a font-size entry stores: finite entries clamped to 10..32; anything else stores nothing. */
export function clampFontSize(entry: string): number | null {
  if (entry.trim() === "") return null;
  const n = Number(entry);
  if (!Number.isFinite(n)) return null;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, n));
}

/** The shells a new terminal can default to: the shell list without its SSH entry. */
export const DEFAULT_SHELL_CHOICES = SHELL_TYPES.filter((s) => s.id !== "ssh");

const PREVIEW_LINES = [
  "$ ls -la",
  "drwxr-xr-x  3 you staff  96 Apr 23 10:12 .",
  "-rw-r--r--  1 you staff 108 Apr 23 10:12 README.md",
];

export function TerminalTab() {
  const preferences = useInteractionSettingsStore((s) => s.preferences);
  const setPreference = useInteractionSettingsStore((s) => s.setPreference);
  const stored = useConfigValuesStore((s) => s.values["terminal.defaultShell"]);
  const shell = typeof stored === "string" ? stored : "";
  const [error, setError] = useState("");
  const [sizeText, setSizeText] = useState<string | null>(null);

  const changeShell = async (command: string) => {
    try {
      const reply = (await desktopApi()?.config.set("terminal.defaultShell", command)) as { success?: unknown } | undefined;
      if (reply?.success !== true) throw new Error("not saved");
      useConfigValuesStore.setState((s) => ({ values: { ...s.values, "terminal.defaultShell": command } }));
      setError("");
    } catch {
      setError("Could not save the shell.");
    }
  };

  return (
    <>
      <section>
        <SettingsGroupHeading>Typography</SettingsGroupHeading>
        <SettingsCard>
          <div className="qv-settings-fields">
            <label className="qv-field">
              <span className="qv-field__label">Font family</span>
              <select className="qv-input" value={preferences.fontFamily} onChange={(e) => setPreference("fontFamily", e.target.value as FontFamily)}>
                {FONT_FAMILIES.map((f) => <option key={f} value={f}>{f}</option>)}
              </select>
            </label>
            <label className="qv-field">
              <span className="qv-field__label">Size</span>
              <input
                type="number"
                className="qv-input"
                aria-label="Terminal font size"
                min={MIN_FONT_SIZE}
                max={MAX_FONT_SIZE}
                value={sizeText ?? String(preferences.fontSize)}
                onChange={(e) => {
                  setSizeText(e.target.value);
                  const size = clampFontSize(e.target.value);
                  if (size !== null) setPreference("fontSize", size);
                }}
                onBlur={() => setSizeText(null)}
              />
            </label>
            <Button
              size="sm"
              onClick={() => {
                setPreference("fontFamily", DEFAULT_PREFERENCES.fontFamily);
                setPreference("fontSize", DEFAULT_PREFERENCES.fontSize);
                setSizeText(null);
              }}
            >
              Reset
            </Button>
          </div>
          <pre
            className="qv-terminal-preview"
            data-testid="terminal-preview"
            style={{ fontFamily: terminalFontFamily(preferences.fontFamily), fontSize: preferences.fontSize }}
          >
            {PREVIEW_LINES.join("\n")}
          </pre>
          <p className="qv-settings-note">Changes apply to all open terminals immediately.</p>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Input</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Shift+Enter inserts newline" description="Insert a line break using bracketed paste. Enter alone still submits.">
            {(ids) => <SettingsSwitch {...ids} checked={preferences.shiftEnter} onChange={(v) => setPreference("shiftEnter", v)} />}
          </SettingsRow>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Copying</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow
            title="Copy on select"
            description="Automatically copy selected terminal text to the clipboard. Hold Shift when a terminal app captures the mouse."
          >
            {(ids) => <SettingsSwitch {...ids} checked={preferences.copyOnSelect} onChange={(v) => setPreference("copyOnSelect", v)} />}
          </SettingsRow>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Shell</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Default shell" description="Used for newly opened terminals.">
            {({ descriptionId }) => (
              <select className="qv-input" aria-label="Default shell" aria-describedby={descriptionId} value={shell} onChange={(e) => void changeShell(e.target.value)}>
                {!DEFAULT_SHELL_CHOICES.some((s) => s.command === shell) && <option value={shell}>{shell}</option>}
                {DEFAULT_SHELL_CHOICES.map((s) => <option key={s.id} value={s.command}>{s.name}</option>)}
              </select>
            )}
          </SettingsRow>
          {error && <p role="alert" className="qv-settings-error">{error}</p>}
        </SettingsCard>
      </section>
    </>
  );
}
