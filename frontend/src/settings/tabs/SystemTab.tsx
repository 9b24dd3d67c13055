import { Button } from "../../components/Button";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import { capitalised } from "../text";

export const CLEAR_ALL_QUESTION = "Are you sure you want to delete all workspaces and settings? This cannot be undone.";

/**
 * Clears every persisted client store (the page's local storage) and reloads.
 * Back-end files (config.json, stored workspaces, secrets, voice settings) stay.
 */
export function clearAllData(confirmFn: (q: string) => boolean = (q) => window.confirm(q), reload: () => void = () => window.location.reload()): boolean {
  if (!confirmFn(CLEAR_ALL_QUESTION)) return false;
  window.localStorage.clear();
  reload();
  return true;
}

export function SystemTab({ version, platform }: { version: string; platform: string }) {
  return (
    <>
      <section>
        <SettingsGroupHeading>System Information</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Platform" description={capitalised(platform)} />
          <SettingsRow title="Version" description={`v${version}`} />
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Danger Zone</SettingsGroupHeading>
        <SettingsCard className="qv-settings-card--danger">
          <SettingsRow title="Clear All Data" description="Delete all workspaces and settings. This cannot be undone.">
            <Button size="sm" variant="danger" onClick={() => clearAllData()}>Clear All Data</Button>
          </SettingsRow>
        </SettingsCard>
      </section>
    </>
  );
}
