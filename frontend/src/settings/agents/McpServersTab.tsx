// The MCP Servers tab: the local MCP server, how agents connect to it, the
// user's external servers synced into every agent CLI, and the Workspace
// Assistant preview.
import { useEffect, useRef, useState } from "react";
import { desktopApi, rejectionText } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { randomUuid } from "../../lib/uuid";
import { useConfigValuesStore } from "../../stores/configValuesStore";
import {
  HOSTED_MCP_URL, HOSTED_TOKEN_VARIABLE, useMcpServersStore, type ExternalMcpServer,
} from "../../stores/mcpServersStore";
import { cliLabel } from "../../swarm/swarmModel";
import { SettingsCard, SettingsGroupHeading, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";
import { useWorkspaceAssistantStore } from "./localStores";
import {
  credentialStoreNote, credentialStoreOf, KEYRING_PROMPT_POLL_MS, KEYRING_WAITING_POLL_MS, keyringUnsettled,
  useRefreshWhileWaiting, type CredentialStoreStatus,
} from "../credentialStore";
import {
  addServerProblem, MCP_ROTATION_AT_PROMPT, mcpTokenNote, mcpTokenNotKeptNote, syncSummary, type McpTokenStorage, type SyncReport,
} from "./texts";
import "./agents.css";

type Reply = Record<string, unknown> | null | undefined;
const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

/** The last start that failed, as the status reports it until a start succeeds. */
interface StartFailure {
  error: string;
  advice: string;
  automatic: boolean;
}
function startFailure(reply: Reply): StartFailure | null {
  const f = reply?.startFailure as Record<string, unknown> | null | undefined;
  if (reply?.running === true || !f || typeof f !== "object" || typeof f.error !== "string") return null;
  return { error: f.error, advice: typeof f.advice === "string" ? f.advice : "", automatic: f.automatic === true };
}

const TOKEN_STORAGES: readonly McpTokenStorage[] = ["keyring", "awaitingKeyring", "noStore", "notKept", "rotationNotKept"];
const tokenStorageOf = (reply: Reply): McpTokenStorage | null =>
  reply?.running === true && TOKEN_STORAGES.includes(reply.tokenStorage as McpTokenStorage)
    ? (reply.tokenStorage as McpTokenStorage)
    : null;

/**
 * What the connection details depend on: the running state and which token the server hands out (it changes
 * when a keyring that answered late holds the token of an earlier run).
 */
interface ServerView {
  running: boolean;
  tokenKey: string;
  /** The keyring shows its password prompt. */
  prompt: boolean;
}

/** `rotating`: a Regenerate waits for its answer; the status is asked often meanwhile, and once more at its end. */
function LocalServerSection({ onStatus, rotating }: { onStatus(view: ServerView): void; rotating: boolean }) {
  const [running, setRunning] = useState(false);
  const [toolCount, setToolCount] = useState(0);
  const [tokenNote, setTokenNote] = useState<string | null>(null);
  const [recordProblem, setRecordProblem] = useState<string | undefined>(undefined);
  const [store, setStore] = useState<CredentialStoreStatus | null>(null);
  const [failure, setFailure] = useState<StartFailure | null>(null);
  // A new token of an earlier run the keyring did not keep (or could not be checked yet), until dismissed.
  const [notKept, setNotKept] = useState<{ at: number; checked: boolean; accepted: boolean | null } | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const autoStart = useConfigValuesStore((s) => s.values["mcp.autoStart"]) !== false;

  const readStatus = async (): Promise<StartFailure | null> => {
    try {
      const reply = (await desktopApi()?.mcp.status()) as Reply;
      if (reply?.success !== true) throw new Error("status");
      setRunning(reply.running === true);
      setToolCount(typeof reply.toolCount === "number" ? reply.toolCount : 0);
      const storage = tokenStorageOf(reply);
      const earlier = reply.earlierTokenAccepted === true;
      const stored = typeof reply.earlierTokenStored === "boolean" ? reply.earlierTokenStored : null;
      setTokenNote(mcpTokenNote(storage, earlier, stored));
      setRecordProblem(text(reply.tokenRecordProblem));
      const store = credentialStoreOf(reply);
      setStore(store);
      const failed = startFailure(reply);
      setFailure(failed);
      const lost = reply.tokenNotKept as Record<string, unknown> | null | undefined;
      setNotKept(lost && typeof lost === "object" && typeof lost.at === "number"
        ? { at: lost.at, checked: lost.checked === true, accepted: typeof lost.accepted === "boolean" ? lost.accepted : null }
        : null);
      onStatus({ running: reply.running === true, tokenKey: `${storage ?? ""}:${earlier}`, prompt: store?.prompt === true });
      return failed;
    } catch {
      setError("Could not read MCP server status.");
      return null;
    }
  };
  useEffect(() => {
    void readStatus();
    const off = desktopApi()?.mcp.onStatusChange(() => void readStatus());
    return () => off?.();
    // Subscribed once while the tab is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Asked again: often while a Regenerate waits (to say when the keyring shows its password prompt); every few
  // seconds while the keyring has not answered, or is locked (whatever unlocks it, the token is then kept in it, or an
  // earlier run's token it holds is served instead).
  // Also while an earlier run's Regenerate could not be checked yet: the keyring is looked at once it can be read.
  useRefreshWhileWaiting(rotating || keyringUnsettled(store) || (notKept !== null && !notKept.checked), () => void readStatus(),
    rotating ? KEYRING_PROMPT_POLL_MS : KEYRING_WAITING_POLL_MS);
  // Where the token is kept after a Regenerate (the keyring may not have kept the new one).
  const wasRotating = useRef(false);
  useEffect(() => {
    if (wasRotating.current && !rotating) void readStatus();
    wasRotating.current = rotating;
    // Only the end of a Regenerate matters here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rotating]);

  const toggle = async () => {
    setWorking(true);
    setError("");
    try {
      const api = desktopApi()?.mcp;
      const reply = (await (running ? api?.stop() : api?.start())) as Reply;
      if (reply?.success !== true) throw new Error(text(reply?.error) ?? "Could not change MCP server state.");
      await readStatus();
    } catch (err) {
      const message = rejectionText(err, "MCP operation failed.");
      // A start that failed is shown with its advice, once.
      const failed = await readStatus();
      setError(failed?.error === message ? "" : message);
    } finally {
      setWorking(false);
    }
  };

  const setAutoStart = async (on: boolean) => {
    try {
      const reply = (await desktopApi()?.config.set("mcp.autoStart", on)) as Reply;
      if (reply?.success !== true) throw new Error("save");
      useConfigValuesStore.setState((s) => ({ values: { ...s.values, "mcp.autoStart": on } }));
    } catch {
      setError("Could not save automatic startup.");
    }
  };

  return (
    <section aria-label="Local server">
      <SettingsGroupHeading>Local server</SettingsGroupHeading>
      <SettingsCard>
        <SettingsRow title="Quorvelle MCP"
          description={`Local authenticated HTTP bridge · ${toolCount} tools · ${running ? "Running" : "Stopped"}`}>
          <Button size="sm" disabled={working} icon={running ? "stop" : "play"} onClick={() => void toggle()}>
            {working ? "Working…" : running ? "Stop" : "Start"}
          </Button>
        </SettingsRow>
        <SettingsRow title="Start automatically"
          description="Start the local MCP bridge when Quorvelle opens. Stop pauses it until the next app launch.">
          {(ids) => <SettingsSwitch {...ids} checked={autoStart} onChange={(on) => void setAutoStart(on)} />}
        </SettingsRow>
        {failure && (
          <div role="alert" className="qv-mcp-start-failure" data-testid="mcp-start-failure">
            <p className="qv-mcp-start-failure__title">
              {failure.automatic ? "The server did not start when Quorvelle opened" : "The server did not start"}
            </p>
            <p>{failure.error}</p>
            {failure.advice && <p>{failure.advice}</p>}
            <p className="qv-settings-note">Until it runs, new Claude and Codex agents start without it.</p>
          </div>
        )}
        {credentialStoreNote(store) && <p role="note" className="qv-settings-note" data-testid="credential-store">{credentialStoreNote(store)}</p>}
        {tokenNote && <p role="note" className="qv-settings-note" data-testid="mcp-token-note">{tokenNote}</p>}
        {notKept && (
          <div role="note" className="qv-settings-note" data-testid="mcp-token-not-kept">
            <p>{mcpTokenNotKeptNote(notKept.at, notKept.checked, notKept.accepted)}</p>
            <Button size="sm" onClick={() => {
              setNotKept(null);
              // Only the line shown: a later change of the token is another line.
              void desktopApi()?.secrets.dismissUnfinished([{ entry: "mcp:token", at: notKept.at }]).catch(() => {});
            }}>Dismiss</Button>
          </div>
        )}
        {recordProblem && <p role="note" className="qv-settings-note" data-testid="mcp-token-record-problem">{recordProblem}</p>}
        {error && <p role="alert" className="qv-settings-error">{error}</p>}
      </SettingsCard>
    </section>
  );
}

interface ConnectionInfo {
  success: boolean;
  error?: string;
  url?: string;
  token?: string;
  tokenEnvVar?: string;
  claudeMcpJson?: string;
  codexCommand?: string;
}

function ConnectSection({ running, tokenKey, prompt, onRotating }: ServerView & { onRotating(rotating: boolean): void }) {
  const [info, setInfo] = useState<ConnectionInfo | null>(null);
  const [showToken, setShowToken] = useState(false);
  const [status, setStatus] = useState("");
  const [confirming, setConfirming] = useState(false);
  // Regenerates under way (a second one waits for the first in the back end).
  const rotations = useRef(0);
  const [rotating, setRotating] = useState(false);
  const regenerate = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);

  const fetchInfo = async () => {
    const api = desktopApi()?.mcp;
    if (!api) {
      setInfo({ success: false, error: "The MCP bridge is not available." });
      return;
    }
    try {
      setInfo(((await api.connectionInfo()) ?? { success: false }) as ConnectionInfo);
    } catch (err) {
      setInfo({ success: false, error: rejectionText(err, "") });
    }
  };
  useEffect(() => {
    if (running) void fetchInfo();
    else setInfo(null);
    // Fetched again whenever the running state or the token handed out changes.
  }, [running, tokenKey]);
  useEffect(() => {
    if (confirming) cancel.current?.focus();
  }, [confirming]);

  const variable = info?.tokenEnvVar || "QUORVELLE_MCP_TOKEN";
  const copy = async (value: string, target: string) => {
    try {
      await navigator.clipboard.writeText(value);
      setStatus(`Copied the ${target}.`);
    } catch {
      setStatus(`Could not copy the ${target}.`);
    }
  };
  const rotate = async () => {
    setConfirming(false);
    regenerate.current?.focus();
    rotations.current += 1;
    setRotating(true);
    onRotating(true);
    setStatus("");
    try {
      const reply = (await desktopApi()?.mcp.rotateToken()) as Reply;
      if (reply?.success === true) {
        setShowToken(false);
        setStatus(`Token regenerated. Update ${variable} for your agents.`);
        await fetchInfo();
      } else {
        setStatus(text(reply?.error) ?? "Could not regenerate the token.");
      }
    } catch (err) {
      setStatus(`Could not regenerate the token: ${rejectionText(err)}`);
    } finally {
      rotations.current -= 1;
      if (rotations.current === 0) {
        setRotating(false);
        onRotating(false);
      }
    }
  };
  const copyButton = (value: string, target: string) => (
    <Button size="sm" aria-label={`Copy ${target}`} icon="copy" onClick={() => void copy(value, target)}>Copy</Button>
  );

  let body;
  if (!running) {
    body = <p className="qv-settings-note">Start the server to get the connection details.</p>;
  } else if (info && !info.success) {
    body = <p role="alert" className="qv-settings-error">{`Connection details are not available: ${info.error || "unknown error"}`}</p>;
  } else if (info) {
    body = (
      <>
        <SettingsRow title="URL">
          <code data-testid="mcp-url">{info.url}</code>
          {copyButton(info.url ?? "", "MCP server URL")}
        </SettingsRow>
        <SettingsRow title="Token" description={
          `Set it as the ${variable} environment variable where the agent runs; the snippets below read it from there. Treat it like a password.`
        }>
          {showToken ? <code data-testid="mcp-token">{info.token}</code> : <code aria-label="Hidden">{"•".repeat(20)}</code>}
          <Button size="sm" onClick={() => setShowToken((s) => !s)}>{showToken ? "Hide token" : "Show token"}</Button>
          {copyButton(info.token ?? "", "MCP token")}
        </SettingsRow>
        {info.claudeMcpJson && (
          <div className="qv-snippet">
            <h4 className="qv-settings-row__title">Claude Code</h4>
            <pre><code>{info.claudeMcpJson}</code></pre>
            {copyButton(info.claudeMcpJson, "Claude Code .mcp.json snippet")}
            <p className="qv-settings-note">
              {"Put this into your project's "}<code>.mcp.json</code>{". Use the file rather than"}{" "}
              <code>claude mcp add --header</code>{", which does not expand "}<code>{"${" + variable + "}"}</code>{"."}
            </p>
          </div>
        )}
        {info.codexCommand && (
          <div className="qv-snippet">
            <h4 className="qv-settings-row__title">Codex</h4>
            <pre><code>{info.codexCommand}</code></pre>
            {copyButton(info.codexCommand, "Codex command")}
          </div>
        )}
        {confirming ? (
          <div className="qv-inline-confirm" onKeyDown={(e) => {
            if (e.key === "Escape") {
              setConfirming(false);
              regenerate.current?.focus();
            }
          }}>
            <p>{`Regenerate the token? Agents using the current token are rejected until you update ${variable}.`}</p>
            <Button size="sm" variant="danger" onClick={() => void rotate()}>Yes, regenerate</Button>
            <Button ref={cancel} size="sm" onClick={() => {
              setConfirming(false);
              regenerate.current?.focus();
            }}>Cancel</Button>
          </div>
        ) : null}
        <Button ref={regenerate} size="sm" onClick={() => setConfirming(true)}>Regenerate token…</Button>
      </>
    );
  }
  return (
    <section aria-label="Connect an agent">
      <SettingsGroupHeading>Connect an agent</SettingsGroupHeading>
      <SettingsCard>
        {body}
        <p role="status" aria-live="polite" className="qv-settings-status">
          {rotating && prompt ? MCP_ROTATION_AT_PROMPT : status}
        </p>
      </SettingsCard>
    </section>
  );
}

function AddServerForm({ onDone }: { onDone(): void }) {
  const [name, setName] = useState("");
  const [transport, setTransport] = useState<"http" | "stdio">("http");
  const [endpoint, setEndpoint] = useState("");
  const [variable, setVariable] = useState("");
  const [error, setError] = useState("");
  const submit = () => {
    const problem = addServerProblem(transport, endpoint, variable);
    if (problem) {
      setError(problem);
      return;
    }
    const url = endpoint.trim();
    const token = variable.trim();
    const server: ExternalMcpServer = {
      id: randomUuid(), name: name.trim() || url, transport, endpoint: url, enabled: true, createdAt: Date.now(),
    };
    if (transport === "http" && token) server.bearerTokenEnvVar = token;
    useMcpServersStore.getState().addServer(server);
    void useMcpServersStore.getState().syncToAgents();
    onDone();
  };
  return (
    <form aria-label="Add MCP server" noValidate className="qv-settings-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
      <label className="qv-field">Name
        <input className="qv-input" placeholder="e.g. Docs search" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="qv-field">Transport
        <select className="qv-select" value={transport} onChange={(e) => setTransport(e.target.value as "http" | "stdio")}>
          <option value="http">http (URL)</option>
          <option value="stdio">stdio (command)</option>
        </select>
      </label>
      <label className="qv-field">{transport === "http" ? "URL" : "Command"}
        <input className="qv-input qv-mono" aria-describedby="qv-add-server-error" aria-invalid={error !== ""}
          placeholder={transport === "http" ? "https://mcp.example.com/mcp" : "npx -y some-mcp-server"}
          value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
      </label>
      {transport === "http" ? (
        <label className="qv-field">Bearer token environment variable (optional)
          <input className="qv-input qv-mono" placeholder="MY_SERVER_TOKEN" autoComplete="off" spellCheck={false}
            value={variable} onChange={(e) => setVariable(e.target.value)} />
          <span className="qv-settings-note">The variable's name only. Agents read the token from it when they connect; Quorvelle never stores it.</span>
        </label>
      ) : (
        <p className="qv-settings-note">stdio servers stay in Quorvelle; they are not synced to agent CLIs.</p>
      )}
      <p id="qv-add-server-error" role="alert" className="qv-settings-error">{error}</p>
      <div className="qv-button-group">
        <Button type="submit" size="sm" variant="primary">Add</Button>
        <Button size="sm" variant="ghost" onClick={onDone}>Cancel</Button>
      </div>
    </form>
  );
}

function ExternalServersSection() {
  const servers = useMcpServersStore((s) => s.servers);
  const central = useMcpServersStore((s) => s.isCentralEnabled);
  const skipped = useMcpServersStore((s) => s.agentSync.skipped);
  const [adding, setAdding] = useState(false);
  const store = useMcpServersStore.getState;
  return (
    <section aria-label="Agent MCP servers">
      <SettingsGroupHeading action={<Button size="sm" onClick={() => setAdding((a) => !a)}>Add server</Button>}>Agent MCP servers</SettingsGroupHeading>
      <SettingsCard>
        {adding && <AddServerForm onDone={() => setAdding(false)} />}
        {HOSTED_MCP_URL && (
          <SettingsRow title="Quorvelle Cloud (built-in)" description={<>
            {HOSTED_MCP_URL}{" · token from the "}<code>{HOSTED_TOKEN_VARIABLE}</code>{" environment variable. Gives every agent CLI the central Quorvelle tools."}
          </>}>
            {(ids) => <SettingsSwitch {...ids} checked={central} onChange={(on) => {
              store().setCentralEnabled(on);
              void store().syncToAgents();
            }} />}
          </SettingsRow>
        )}
        {servers.length === 0 ? (
          <p className="qv-settings-note">No external MCP servers. Add one to give the Workspace Assistant and agents extra tools.</p>
        ) : (
          <ul className="qv-plain-list" aria-label="External MCP servers">
            {servers.map((s) => {
              const skip = skipped.find((k) => k.id === s.id);
              return (
                <li key={s.id} className="qv-settings-row">
                  <div className="qv-settings-row__text">
                    <h4 className="qv-settings-row__title">
                      {s.name}
                      <span className="qv-pill">{s.transport}</span>
                      {skip && <span className="qv-pill qv-pill--muted">Not synced to agents</span>}
                    </h4>
                    <p className="qv-settings-row__description qv-clip">{s.endpoint}</p>
                    {s.bearerTokenEnvVar && <p className="qv-settings-row__description">{`Token from ${s.bearerTokenEnvVar}`}</p>}
                    {skip && <p className="qv-settings-row__description">{skip.reason}</p>}
                  </div>
                  <div className="qv-settings-row__control">
                    <SettingsSwitch label={`Enable ${s.name}`} checked={s.enabled} onChange={(enabled) => {
                      store().updateServer(s.id, { enabled });
                      void store().syncToAgents();
                    }} />
                    <Button size="sm" aria-label={`Remove ${s.name}`} onClick={() => {
                      store().removeServer(s.id);
                      void store().syncToAgents();
                    }}>Remove</Button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </SettingsCard>
    </section>
  );
}

const STATUS_PILLS: Record<SyncReport["status"], [string, string]> = {
  written: ["Updated", "good"], unchanged: ["Up to date", "good"], skipped: ["Skipped", "muted"], manual: ["Manual setup", "accent"], error: ["Error", "plain"],
};

function SyncSection() {
  const sync = useMcpServersStore((s) => s.agentSync);
  const reports = (sync.results as SyncReport[]).filter((r) => r && typeof r === "object");
  let line = "";
  if (sync.isSyncing) line = "Syncing MCP servers to agent CLIs…";
  else if (sync.error) line = `Sync failed: ${sync.error}`;
  else if (reports.length > 0) line = syncSummary(reports);
  return (
    <section aria-label="Agent CLIs">
      <SettingsGroupHeading action={
        <Button size="sm" disabled={sync.isSyncing} onClick={() => void useMcpServersStore.getState().syncToAgents()}>
          {sync.isSyncing ? "Syncing…" : "Sync to agents"}
        </Button>
      }>Agent CLIs</SettingsGroupHeading>
      <SettingsCard>
        <p className="qv-settings-note">
          Quorvelle writes the enabled http servers into each agent CLI's own MCP config after every change and at startup. Tokens are never written: each CLI reads the named environment variable when it connects.
        </p>
        <p role="status" aria-live="polite" className={!sync.isSyncing && sync.error ? "qv-settings-error" : "qv-settings-status"}>{line}</p>
        {reports.length > 0 && (
          <ul className="qv-plain-list" aria-label="Sync result per agent CLI">
            {reports.map((r) => {
              const [pill, tone] = STATUS_PILLS[r.status] ?? [String(r.status), "plain"];
              return (
                <li key={r.key} className="qv-settings-row" data-cli={r.key}>
                  <div className="qv-settings-row__text">
                    <h4 className="qv-settings-row__title">
                      {cliLabel(r.key)}
                      <span className={`qv-pill qv-pill--${tone}`}>{pill}</span>
                      {!r.installed && r.status !== "skipped" && <span className="qv-pill qv-pill--muted">Not installed</span>}
                    </h4>
                    <p className={r.status === "error" ? "qv-settings-error" : "qv-settings-row__description"}>{r.message}</p>
                    {r.configPath && r.status !== "written" && <code className="qv-clip">{r.configPath}</code>}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </SettingsCard>
    </section>
  );
}

function AssistantPreview() {
  const config = useWorkspaceAssistantStore((s) => s.config);
  const update = useWorkspaceAssistantStore.getState().updateConfig;
  return (
    <details className="qv-assistant-preview">
      <summary>Workspace Assistant preview</summary>
      <SettingsCard>
        <SettingsRow title="Workspace Assistant" description="Built-in AI assistant with tool access via MCP. Full spec coming in a later phase.">
          {(ids) => (
            <>
              <span>{config.enabled ? "Enabled" : "Disabled"}</span>
              <SettingsSwitch {...ids} checked={config.enabled} onChange={(enabled) => update({ enabled })} />
            </>
          )}
        </SettingsRow>
        <label className="qv-field">Model
          <input className="qv-input" placeholder="claude-sonnet-4-6" value={config.model} onChange={(e) => update({ model: e.target.value })} />
        </label>
        <label className="qv-field">Persona
          <textarea className="qv-input" rows={3} value={config.persona} onChange={(e) => update({ persona: e.target.value })} />
        </label>
        <label className="qv-field">Summon hotkey
          <input className="qv-input" placeholder="Ctrl+Shift+Space" value={config.hotkey} onChange={(e) => update({ hotkey: e.target.value })} />
        </label>
        <p className="qv-settings-note">Tool access (MCP) and the chat/voice panel are wired in a later phase.</p>
      </SettingsCard>
    </details>
  );
}

export function McpServersTab() {
  const [view, setView] = useState<ServerView>({ running: false, tokenKey: "", prompt: false });
  const [rotating, setRotating] = useState(false);
  return (
    <div className="qv-settings-sections">
      <LocalServerSection onStatus={setView} rotating={rotating} />
      <ConnectSection {...view} onRotating={setRotating} />
      <ExternalServersSection />
      <SyncSection />
      <AssistantPreview />
    </div>
  );
}
