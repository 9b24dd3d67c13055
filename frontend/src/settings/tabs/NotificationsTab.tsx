import { useState } from "react";
import { desktopApi } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { useInteractionSettingsStore, type InteractionPreferences } from "../../shortcuts/shortcuts";
import { useConfigValuesStore } from "../../stores/configValuesStore";
import { notificationChime } from "../../terminal/alerts";
import { SettingsCard, SettingsGroupHeading, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";

type Flag = "sound" | "terminalAlerts" | "completedAlerts" | "errorAlerts" | "stoppedAlerts";

export function NotificationsTab({ chime = notificationChime }: { chime?: { play(force?: boolean): Promise<boolean> } }) {
  const preferences = useInteractionSettingsStore((s) => s.preferences);
  const setPreference = useInteractionSettingsStore((s) => s.setPreference);
  const osEnabled = useConfigValuesStore((s) => s.values["notifications.enabled"]) !== false;
  const [audioError, setAudioError] = useState("");
  const [saveError, setSaveError] = useState("");

  const flag = (key: Flag) => (ids: { labelId: string; descriptionId: string }) => (
    <SettingsSwitch {...ids} checked={preferences[key]} onChange={(v) => setPreference(key as keyof InteractionPreferences, v as never)} />
  );

  const preview = async () => setAudioError((await chime.play(true)) ? "" : "Audio could not play. Check your sound output.");

  const setOs = async (on: boolean) => {
    try {
      const reply = (await desktopApi()?.config.set("notifications.enabled", on)) as { success?: unknown } | undefined;
      if (reply?.success !== true) throw new Error("not saved");
      useConfigValuesStore.setState((s) => ({ values: { ...s.values, "notifications.enabled": on } }));
      setSaveError("");
    } catch {
      setSaveError("Could not save notification preferences.");
    }
  };

  return (
    <>
      <section>
        <SettingsGroupHeading>Alerts</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow
            title="Play notification sound"
            description="A short chime when a task finishes, a session stops, or an agent needs attention. Rapid alerts are grouped."
          >
            {(ids) => (
              <>
                <Button size="sm" onClick={() => void preview()}>Preview</Button>
                {flag("sound")(ids)}
              </>
            )}
          </SettingsRow>
          {audioError && <p role="alert" className="qv-settings-error">{audioError}</p>}
          <SettingsRow
            title="Show OS notifications"
            description="Show a system notification when a regular terminal exits. Delivery also depends on your system notification settings."
          >
            {(ids) => <SettingsSwitch {...ids} checked={osEnabled} onChange={(v) => void setOs(v)} />}
          </SettingsRow>
          {saveError && <p role="alert" className="qv-settings-error">{saveError}</p>}
          <SettingsRow title="Terminal notification sounds" description="Include terminal command completion and CLI notification signals.">
            {flag("terminalAlerts")}
          </SettingsRow>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Sound triggers</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Completed work" description="Play the chime when a task, response, or command finishes successfully.">
            {flag("completedAlerts")}
          </SettingsRow>
          <SettingsRow title="Errors" description="Play the chime when a process exits with an error.">
            {flag("errorAlerts")}
          </SettingsRow>
          <SettingsRow title="Stopped or waiting" description="Play the chime when work is paused, cancelled, or an agent waits for input.">
            {flag("stoppedAlerts")}
          </SettingsRow>
        </SettingsCard>
      </section>
    </>
  );
}
