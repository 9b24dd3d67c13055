import { Button } from "../../components/Button";
import { usePanelLayoutStore } from "../../workspace/panelLayoutStore";
import { SettingsCard, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";

export function GeneralTab() {
  const { mode, locked, setMode, setLocked, reset } = usePanelLayoutStore();
  return (
    <section aria-labelledby="qv-settings-panel-layout">
      <h3 id="qv-settings-panel-layout" className="qv-settings-group-heading">Panel layout</h3>
      <SettingsCard>
        <SettingsRow title="Drop behavior" description="Choose what happens when you drag a panel or terminal to a new position.">
          {({ labelId, descriptionId }) => (
            <select className="qv-input" aria-labelledby={labelId} aria-describedby={descriptionId} value={mode}
              onChange={(e) => setMode(e.target.value === "swap" ? "swap" : "move")}>
              <option value="move">Move into position</option>
              <option value="swap">Swap positions</option>
            </select>
          )}
        </SettingsRow>
        <SettingsRow title="Lock panel and terminal positions" description="Keep your workspace arrangement in place.">
          {(ids) => <SettingsSwitch {...ids} checked={locked} onChange={setLocked} />}
        </SettingsRow>
        <SettingsRow title="Reset layout" description="Restore the default sidebar, files, terminals and editor order.">
          <Button size="sm" onClick={reset}>Reset panel layout</Button>
        </SettingsRow>
        <p className="qv-settings-note">
          Changes save automatically. To move a focused handle with the keyboard, press Space, use the arrow keys, then Space to drop or Escape to cancel.
        </p>
      </SettingsCard>
    </section>
  );
}
