// The Remote tab: the optional server-hosted MCP connection new agents receive.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { HOSTED_MCP_URL } from "../../stores/mcpServersStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import "./agents.css";

/** The hosted MCP endpoint this build was made with (its path is "/mcp"); empty when it has none. */
export const DEFAULT_REMOTE_ENDPOINT: string = HOSTED_MCP_URL;

interface RemoteStatus {
  configured: boolean;
  url: string;
}

export function RemoteTab() {
  const [status, setStatus] = useState<RemoteStatus>({ configured: false, url: "" });
  const [endpoint, setEndpoint] = useState(DEFAULT_REMOTE_ENDPOINT);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const form = useRef<HTMLFormElement>(null);

  useEffect(() => {
    let live = true;
    invoke<RemoteStatus>("mcp_remote_status")
      .then((s) => {
        if (!live) return;
        setStatus(s);
        setEndpoint(s.url || DEFAULT_REMOTE_ENDPOINT);
      })
      .catch(() => live && setError("Could not read remote connection settings."));
    return () => {
      live = false;
    };
  }, []);

  const save = async (enabled: boolean) => {
    setSaving(true);
    setError("");
    try {
      const reply = await invoke<RemoteStatus>("mcp_remote_save", { url: endpoint, token, enabled });
      setStatus({ configured: reply.configured, url: reply.url });
      setEndpoint(reply.url);
      setToken("");
    } catch (err) {
      setError(typeof err === "string" && err !== "" ? err : "Could not save the connection.");
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="qv-settings-sections">
      <section aria-label="Connection">
        <SettingsGroupHeading>Connection</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Server-hosted MCP"
            description={status.configured ? `Configured: ${status.url}` : "Add the HTTPS endpoint and bearer token issued by your server."}>
            <span className={`qv-pill ${status.configured ? "qv-pill--accent" : ""}`}>{status.configured ? "Configured" : "Not configured"}</span>
          </SettingsRow>
          <form ref={form} className="qv-settings-form" onSubmit={(e) => { e.preventDefault(); void save(true); }}>
            <label className="qv-field">Server endpoint
              <input className="qv-input" type="url" required placeholder="https://your-server.example.com/mcp"
                value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
            </label>
            <label className="qv-field">Bearer token
              <input className="qv-input" type="password" required autoComplete="off" maxLength={1024}
                placeholder={status.configured ? "Enter a token to update the connection" : "Server token"}
                value={token} onChange={(e) => setToken(e.target.value)} />
            </label>
            {error && <p role="alert" className="qv-settings-error">{error}</p>}
            <div className="qv-button-group">
              {status.configured && (
                <Button size="sm" disabled={saving} onClick={() => void save(false)}>Disconnect future sessions</Button>
              )}
              <Button type="submit" size="sm" variant="primary" disabled={saving}>{saving ? "Saving…" : "Save connection"}</Button>
            </div>
          </form>
          <p className="qv-settings-note">
            New Claude and Codex agents launched by Quorvelle receive this connection automatically. The CLI handles the connection and reports server errors. Credentials are kept in the operating system keychain. This setting does not deploy the MCP service on your server.
          </p>
        </SettingsCard>
      </section>
    </div>
  );
}
