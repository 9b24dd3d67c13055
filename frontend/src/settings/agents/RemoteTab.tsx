// The Remote tab: the optional server-hosted MCP connection new agents receive.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { HOSTED_MCP_URL } from "../../stores/mcpServersStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import { useRefreshWhileWaiting } from "../credentialStore";
import "./agents.css";

/** The hosted MCP endpoint this build was made with (its path is "/mcp"); empty when it has none. */
export const DEFAULT_REMOTE_ENDPOINT: string = HOSTED_MCP_URL;

/** What became of a change whose reply said the keyring had not answered it yet. */
interface RemoteChange {
  action: "save" | "delete";
  state: "pending" | "done" | "refused" | "unknown";
  error?: string;
}

interface RemoteStatus {
  configured: boolean;
  url: string;
  change?: RemoteChange | null;
}

/** A save the keyring has not answered yet: it goes on, and the status says what became of it. */
interface RemotePending {
  pending: true;
  message: string;
}

export const REMOTE_TEXTS = {
  saved: "Connection saved.",
  removed: "Connection removed for future sessions.",
  unknown: "The keyring never answered, so the connection may not have been changed. Check it, and save it again if needed.",
} as const;

const isPending = (reply: unknown): reply is RemotePending =>
  !!reply && typeof reply === "object" && (reply as { pending?: unknown }).pending === true;

export function RemoteTab() {
  const [status, setStatus] = useState<RemoteStatus>({ configured: false, url: "" });
  const [endpoint, setEndpoint] = useState(DEFAULT_REMOTE_ENDPOINT);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  // Set while a change waits for the keyring's answer: the tab asks again until it has one.
  const [waiting, setWaitingState] = useState(false);
  const waitingRef = useRef(false);
  const setWaiting = (w: boolean) => {
    waitingRef.current = w;
    setWaitingState(w);
  };
  const form = useRef<HTMLFormElement>(null);

  const follow = (s: RemoteStatus) => {
    setStatus(s);
    const change = s.change;
    if (change?.state === "pending") {
      setWaiting(true);
      return;
    }
    // The change this tab waited for has its answer: said once.
    if (waitingRef.current && change) {
      if (change.state === "done") setNote(change.action === "save" ? REMOTE_TEXTS.saved : REMOTE_TEXTS.removed);
      else {
        setNote("");
        setError(change.state === "refused" && change.error ? change.error : REMOTE_TEXTS.unknown);
      }
    }
    setWaiting(false);
  };

  // Asked again while a change waits: a keyring that does not answer cannot be read either, and the tab
  // keeps waiting rather than calling that an error.
  const refresh = () =>
    invoke<RemoteStatus>("mcp_remote_status")
      .then(follow)
      .catch(() => {});

  useEffect(() => {
    let live = true;
    invoke<RemoteStatus>("mcp_remote_status")
      .then((s) => {
        if (!live) return;
        follow(s);
        setEndpoint(s.url || DEFAULT_REMOTE_ENDPOINT);
      })
      .catch(() => live && setError("Could not read remote connection settings."));
    return () => {
      live = false;
    };
    // Read once when the tab opens; `follow` uses only setters and refs.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useRefreshWhileWaiting(waiting, () => void refresh());

  const save = async (enabled: boolean) => {
    setSaving(true);
    setError("");
    setNote("");
    try {
      const reply = await invoke<RemoteStatus | RemotePending>("mcp_remote_save", { url: endpoint, token, enabled });
      setToken("");
      if (isPending(reply)) {
        // Not answered yet is no failure: the tab says so and follows the change.
        setNote(reply.message);
        setWaiting(true);
        return;
      }
      setStatus({ configured: reply.configured, url: reply.url });
      setEndpoint(reply.url);
      setNote(enabled ? REMOTE_TEXTS.saved : REMOTE_TEXTS.removed);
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
            {note && !error && <p role="status" className="qv-settings-status">{note}</p>}
            <div className="qv-button-group">
              {status.configured && (
                <Button size="sm" disabled={saving || waiting} onClick={() => void save(false)}>Disconnect future sessions</Button>
              )}
              <Button type="submit" size="sm" variant="primary" disabled={saving || waiting}>{saving ? "Saving…" : "Save connection"}</Button>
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
