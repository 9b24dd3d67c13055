import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../components/Button";
import { KeyChord } from "../../components/KeyChord";
import {
  SHORTCUT_ACTIONS, bindingFromKeyEvent, terminalBindings, useInteractionSettingsStore, type ShortcutAction,
  type ShortcutId,
} from "../../shortcuts/shortcuts";
import { SettingsCard, SettingsGroupHeading, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";

export const SHORTCUT_TEXTS = {
  recording: "Press a key combination...",
  refused: "Use Ctrl, Alt or a function key to keep normal typing available.",
  saved: "Shortcut saved.",
  reset: "Defaults restored.",
} as const;

type KeyPress = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

/** What a key press does while an action's binding is being recorded. */
export type RecordingStep =
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "ignore" }
  | { kind: "refuse" }
  | { kind: "save"; binding: string };

export function recordingStep(e: KeyPress): RecordingStep {
  if (e.key === "Escape") return { kind: "cancel" };
  if (e.key === "Backspace" || e.key === "Delete") return { kind: "clear" };
  const binding = bindingFromKeyEvent(e);
  if (!binding) return { kind: "ignore" };
  if (!e.ctrlKey && !e.metaKey && !e.altKey && !/^F[1-9][0-9]?$/.test(e.key)) return { kind: "refuse" };
  return { kind: "save", binding };
}

/** The action groups in the order they first appear in the action list. */
function actionGroups(): Array<[string, ShortcutAction[]]> {
  const groups = new Map<string, ShortcutAction[]>();
  for (const a of SHORTCUT_ACTIONS) groups.set(a.group, [...(groups.get(a.group) ?? []), a]);
  return [...groups];
}

/** What a row says about terminals when its binding acts differently there; nothing when it acts the same. */
function terminalNote(binding: string, inTerminal: string): ReactNode {
  if (binding === "" || binding === inTerminal) return undefined;
  if (inTerminal === "") return `In a terminal ${binding} stays with the shell; this action has no shortcut there.`;
  return (
    <>
      In a terminal: <KeyChord binding={inTerminal} /> ({binding} stays with the shell)
    </>
  );
}

export function ShortcutsTab() {
  const enabled = useInteractionSettingsStore((s) => s.preferences.shortcutsEnabled);
  const bindings = useInteractionSettingsStore((s) => s.bindings);
  const inTerminal = terminalBindings(bindings);
  const { setPreference, resetBindings, setRecording } = useInteractionSettingsStore.getState();
  const [recordingId, setRecordingId] = useState<ShortcutId | null>(null);
  const [status, setStatus] = useState("");

  useEffect(() => {
    setRecording(recordingId !== null);
  }, [recordingId, setRecording]);
  useEffect(() => () => setRecording(false), [setRecording]);

  useEffect(() => {
    if (!recordingId) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const step = recordingStep(e);
      switch (step.kind) {
        case "cancel":
          setRecordingId(null);
          setStatus("");
          return;
        case "clear":
          useInteractionSettingsStore.getState().setBinding(recordingId, "");
          setRecordingId(null);
          setStatus("");
          return;
        case "ignore":
          return;
        case "refuse":
          setStatus(SHORTCUT_TEXTS.refused);
          return;
        case "save": {
          const before = useInteractionSettingsStore.getState().bindings;
          const holder = SHORTCUT_ACTIONS.find((a) => a.id !== recordingId && before[a.id] === step.binding);
          useInteractionSettingsStore.getState().setBinding(recordingId, step.binding);
          setStatus(holder ? `Reassigned from ${holder.label}.` : SHORTCUT_TEXTS.saved);
          setRecordingId(null);
        }
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recordingId]);

  return (
    <>
      <section>
        <SettingsGroupHeading>Preference</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow
            title="Enable app keyboard shortcuts"
            description="Turn off application shortcuts to pass key combinations through to the terminal."
          >
            {(ids) => <SettingsSwitch {...ids} checked={enabled} onChange={(v) => setPreference("shortcutsEnabled", v)} />}
          </SettingsRow>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading
          action={
            <Button size="sm" onClick={() => {
              resetBindings();
              setRecordingId(null);
              setStatus(SHORTCUT_TEXTS.reset);
            }}>
              Reset all
            </Button>
          }
        >
          Customize shortcuts
        </SettingsGroupHeading>
        <p className="qv-settings-note">
          Click a binding and press the new combination. Esc cancels; Backspace clears. Reassigning a used combination clears its previous action.
        </p>
        <p role="status" className="qv-settings-status">{status}</p>
        {actionGroups().map(([group, actions]) => (
          <SettingsCard key={group}>
            <h4 className="qv-settings-card__title">{group}</h4>
            {actions.map((a) => (
              <SettingsRow key={a.id} title={a.label} description={terminalNote(bindings[a.id], inTerminal[a.id])}>
                <button
                  type="button"
                  className="qv-binding-button"
                  aria-label={`Change ${a.label} shortcut`}
                  aria-pressed={recordingId === a.id}
                  onClick={() => {
                    setRecordingId(a.id);
                    setStatus(SHORTCUT_TEXTS.recording);
                  }}
                  onBlur={() => setRecordingId((r) => (r === a.id ? null : r))}
                >
                  {recordingId === a.id ? "Press keys..." : bindings[a.id] ? <KeyChord binding={bindings[a.id]} /> : "Unbound"}
                </button>
              </SettingsRow>
            ))}
          </SettingsCard>
        ))}
      </section>
    </>
  );
}
