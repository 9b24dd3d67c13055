import { useState } from "react";
import { desktopApi } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { useUpdateStore, type UpdateStatus } from "../../stores/updateStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";

const CHANGES = [
  "Collapsible workspace sidebar with profile, theme, updates and settings.",
  "Separate light and dark theme selections.",
  "Claude and Codex account profiles.",
  "Local plugin and skill imports.",
  "Automatic local MCP startup.",
];

/** The update button's label for a status. */
export function updateLabel(status: UpdateStatus, progress: number): string {
  switch (status) {
    case "idle": return "Check for updates";
    case "checking": return "Checking…";
    case "current": return "Up to date";
    case "available": return "Download update";
    case "downloading": return `Downloading ${Math.round(progress)}%`;
    case "downloaded": return "Restart to update";
    case "error": return "Retry update check";
    case "unconfigured": return "Updates not configured";
  }
}

export function UpdateControl({ version }: { version: string }) {
  const { status, progress, availableVersion, error, check, download } = useUpdateStore();
  const [confirming, setConfirming] = useState(false);
  const shownVersion = availableVersion || (version && version !== "..." ? version : "");

  const click = () => {
    if (status === "downloaded") setConfirming(true);
    else if (status === "available") void download();
    else void check();
  };

  return (
    <div className="qv-update-control" role="region" aria-live="polite" aria-label="Application updates">
      <div className="qv-update-control__row">
        <Button
          size="sm"
          variant={status === "available" || status === "downloaded" ? "primary" : "secondary"}
          disabled={status === "checking" || status === "downloading" || status === "unconfigured"}
          onClick={click}
        >
          {updateLabel(status, progress)}
        </Button>
        <span className="qv-update-control__version">{shownVersion ? `v${shownVersion}` : "—"}</span>
      </div>
      <p role="status" className="qv-settings-status">{error}</p>
      {confirming && (
        <div role="alert" className="qv-update-control__confirm">
          <span>Restart Quorvelle? Running terminal sessions will close.</span>
          <Button size="sm" variant="primary" onClick={() => {
            setConfirming(false);
            desktopApi()?.update.install();
          }}>Restart now</Button>
          <Button size="sm" onClick={() => setConfirming(false)}>Cancel</Button>
        </div>
      )}
    </div>
  );
}

export function AboutTab({ version }: { version: string }) {
  return (
    <>
      <section>
        <SettingsGroupHeading>Version</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title={`Quorvelle ${version}`} description="Installed desktop version">
            <UpdateControl version={version} />
          </SettingsRow>
        </SettingsCard>
      </section>
      <section>
        <SettingsGroupHeading>Latest local changes</SettingsGroupHeading>
        <SettingsCard>
          <ul className="qv-settings-list">
            {CHANGES.map((c) => <li key={c}>{c}</li>)}
          </ul>
        </SettingsCard>
      </section>
    </>
  );
}
