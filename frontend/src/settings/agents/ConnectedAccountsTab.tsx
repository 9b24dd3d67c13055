// The Connected Accounts tab: a local list of integrations, stored only.
import { useState } from "react";
import { Button } from "../../components/Button";
import { randomUuid } from "../../lib/uuid";
import { SettingsCard, SettingsGroupHeading } from "../../components/SettingsControls";
import { CONNECTED_PROVIDERS, useConnectedAccountsStore, type ConnectedAccount, type ConnectedProvider } from "./localStores";
import "./agents.css";

export function ConnectedAccountsTab() {
  const accounts = useConnectedAccountsStore((s) => s.accounts);
  const [open, setOpen] = useState(false);
  const [kind, setKind] = useState<ConnectedAccount["kind"]>("oauth");
  const [provider, setProvider] = useState<ConnectedProvider>("github");
  const [label, setLabel] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const store = useConnectedAccountsStore.getState;

  const add = () => {
    const account: ConnectedAccount = {
      id: randomUuid(), kind, provider, label: label.trim() || provider, connected: false, createdAt: Date.now(),
    };
    if (kind === "mcp") account.endpoint = endpoint.trim();
    store().addAccount(account);
    setLabel("");
    setEndpoint("");
    setOpen(false);
  };

  return (
    <div className="qv-settings-sections">
      <SettingsGroupHeading action={<Button size="sm" onClick={() => setOpen((o) => !o)}>Connect</Button>}>Connected Accounts</SettingsGroupHeading>
      {open && (
        <SettingsCard>
          <form className="qv-settings-form" onSubmit={(e) => { e.preventDefault(); add(); }}>
            <label className="qv-field">Type
              <select className="qv-select" value={kind} onChange={(e) => setKind(e.target.value as ConnectedAccount["kind"])}>
                <option value="oauth">OAuth integration</option>
                <option value="mcp">External MCP server</option>
              </select>
            </label>
            <label className="qv-field">Provider
              <select className="qv-select" value={provider} onChange={(e) => setProvider(e.target.value as ConnectedProvider)}>
                {CONNECTED_PROVIDERS.map((p) => <option key={p} value={p}>{p}</option>)}
              </select>
            </label>
            <label className="qv-field">Label
              <input className="qv-input" placeholder="Label" value={label} onChange={(e) => setLabel(e.target.value)} />
            </label>
            {kind === "mcp" && (
              <label className="qv-field">Command or URL
                <input className="qv-input" placeholder="Command or URL (e.g. npx mcp-server / https://…)" value={endpoint}
                  onChange={(e) => setEndpoint(e.target.value)} />
              </label>
            )}
            <div className="qv-button-group">
              <Button size="sm" variant="ghost" onClick={() => setOpen(false)}>Cancel</Button>
              <Button type="submit" size="sm" variant="primary">Add</Button>
            </div>
          </form>
        </SettingsCard>
      )}
      {accounts.length === 0 && !open ? (
        <SettingsCard className="qv-settings-empty">
          <h4>No connected accounts</h4>
          <p>Link GitHub/Google/Slack or an external MCP server to give agents more reach.</p>
        </SettingsCard>
      ) : accounts.length > 0 ? (
        <SettingsCard>
          {accounts.map((a) => (
            <div key={a.id} className="qv-settings-row">
              <div className="qv-settings-row__text">
                <h4 className="qv-settings-row__title">
                  {a.label}
                  <span className="qv-pill">{a.kind === "mcp" ? "MCP" : "OAuth"}</span>
                </h4>
                <p className="qv-settings-row__description">{a.endpoint ? `${a.provider} · ${a.endpoint}` : a.provider}</p>
              </div>
              <div className="qv-settings-row__control">
                <span className="qv-pill">{a.connected ? <><span className="qv-settings-dot" />Connected</> : "Not connected"}</span>
                <Button size="sm" onClick={() => store().setConnected(a.id, !a.connected)}>{a.connected ? "Disconnect" : "Connect"}</Button>
                <Button size="sm" onClick={() => store().removeAccount(a.id)}>Remove</Button>
              </div>
            </div>
          ))}
        </SettingsCard>
      ) : null}
    </div>
  );
}
