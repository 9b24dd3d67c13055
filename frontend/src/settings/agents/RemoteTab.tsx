// The Remote tab: the optional server-hosted MCP connection new agents receive.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, rejectionText } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { HOSTED_MCP_URL } from "../../stores/mcpServersStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import {
  credentialStoreOf, KEYRING_PROMPT_POLL_MS, KEYRING_WAITING_POLL_MS, useRefreshWhileWaiting, type CredentialStoreStatus,
} from "../credentialStore";
import "./agents.css";

/** The hosted MCP endpoint this build was made with (its path is "/mcp"); empty when it has none. */
export const DEFAULT_REMOTE_ENDPOINT: string = HOSTED_MCP_URL;

/** What became of a change whose reply said the keyring had not answered it yet. */
interface RemoteChange {
  action: "save" | "delete";
  state: "pending" | "done" | "refused" | "unknown";
  error?: string;
}

/** A change of the connection an earlier run ended before the keyring answered (see the status's `unfinished`). */
interface RemoteUnfinished {
  action: "save" | "delete";
  at: number;
  checked: boolean;
}

interface RemoteStatus {
  configured: boolean;
  url: string;
  change?: RemoteChange | null;
  unfinished?: RemoteUnfinished | null;
}

/** The keyring entry of the connection, as the report of unanswered changes names it. */
const REMOTE_ENTRY = "mcp:hosted-connection";

/** A save the keyring has not answered yet: it goes on, and the status says what became of it. */
interface RemotePending {
  pending: true;
  message: string;
}

export const REMOTE_TEXTS = {
  saved: "Connection saved.",
  removed: "Connection removed for future sessions.",
  unknown: "The keyring never answered, so the connection may not have been changed. Check it, and save it again if needed.",
  reading: "Reading the connection from the keyring…",
  readingBadge: "Reading…",
  notRead: "The connection could not be read from the keyring, so whether one is configured is not known yet.",
  notReadBadge: "Not read",
  readFailed: "Could not read remote connection settings.",
  readPrompt: "Answer the keyring's password prompt to read the connection.",
  savePrompt: "Answer the keyring's password prompt to save the connection.",
  removePrompt: "Answer the keyring's password prompt to remove the connection.",
  follows: "The tab reads the connection again once the keyring can be read.",
  saveWaits: "The keyring has not answered yet: saving the connection is offered once it answers.",
} as const;

/** What the tab says of a change of the connection an earlier run left unanswered. */
export function remoteUnfinishedText(u: RemoteUnfinished): string {
  const when = new Date(u.at).toLocaleString();
  if (!u.checked) {
    return `Quorvelle closed before the keyring answered the ${u.action === "save" ? "save" : "removal"} of the connection on ${when}. Whether it was made is checked once the keyring can be read.`;
  }
  return u.action === "save"
    ? `The connection saved on ${when} was not kept: Quorvelle closed before the keyring answered, and the keyring does not hold it. Save it again.`
    : `The connection removed on ${when} is still in the keyring: Quorvelle closed before the keyring answered. Disconnect it again.`;
}

const isPending = (reply: unknown): reply is RemotePending =>
  !!reply && typeof reply === "object" && (reply as { pending?: unknown }).pending === true;

const unfinishedOf = (v: unknown): RemoteUnfinished | null => {
  if (!v || typeof v !== "object") return null;
  const { action, at, checked } = v as Record<string, unknown>;
  if ((action !== "save" && action !== "delete") || typeof at !== "number") return null;
  return { action, at, checked: checked === true };
};

/** Whether the stored connection has been read: being read, read, or not readable now (and why). */
type ReadState = { state: "reading" } | { state: "read" } | { state: "failed"; reason: string };

/** How long the tab waits before it reads again after a read that failed: doubled each time, up to this. */
const READ_BACKOFF_FIRST_MS = KEYRING_WAITING_POLL_MS;
const READ_BACKOFF_MAX_MS = 60_000;

export function RemoteTab() {
  const [status, setStatus] = useState<RemoteStatus>({ configured: false, url: "" });
  const [read, setRead] = useState<ReadState>({ state: "reading" });
  const [store, setStore] = useState<CredentialStoreStatus | null>(null);
  const [endpoint, setEndpoint] = useState(DEFAULT_REMOTE_ENDPOINT);
  const [token, setToken] = useState("");
  const [saving, setSaving] = useState<false | "save" | "delete">(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  // The report's line of the connection dismissed here (the change's time): a later change of it is another line.
  const [unfinishedDismissed, setUnfinishedDismissed] = useState<number | "all" | null>(null);
  // The report's line of the connection while the connection itself is not read (from the keyring store's status,
  // which answers at once whatever the keyring does).
  const [unreadUnfinished, setUnreadUnfinished] = useState<RemoteUnfinished | null>(null);
  const askingUnfinished = useRef(false);
  // The store's state when a change was refused while the keyring could not keep it (locked, its prompt closed):
  // the refusal's words speak of that state, and go once the keyring is seen unlocked. Undefined: nothing to follow.
  const refusedStore = useRef<string | undefined>(undefined);
  // Set once a change was refused: the stored connection may be changed by another Quorvelle on this data folder
  // (a change of theirs still open refuses this one), so the tab follows its own status from then on.
  const [refused, setRefused] = useState(false);
  // Set while a change waits for the keyring's answer: the tab asks again until it has one.
  const [waiting, setWaitingState] = useState<false | "save" | "delete">(false);
  const waitingRef = useRef<false | "save" | "delete">(false);
  const setWaiting = (w: false | "save" | "delete") => {
    waitingRef.current = w;
    setWaitingState(w);
  };
  // The endpoint field takes the stored URL at the first read that succeeds, and again whenever the stored URL
  // changes while the field still holds the one stored before (what the user typed is never replaced).
  const endpointSet = useRef(false);
  const storedUrl = useRef("");
  const storedKey = useRef("");
  const endpointRef = useRef(DEFAULT_REMOTE_ENDPOINT);
  endpointRef.current = endpoint;
  // When the tab reads again, and the store's state at the last read (a change of it reads again at once).
  const nextReadAt = useRef(0);
  const backoff = useRef(READ_BACKOFF_FIRST_MS);
  const storeAtRead = useRef<string | null>(null);
  const reading = useRef(false);
  const form = useRef<HTMLFormElement>(null);

  // Uses only state setters and refs: the same function for the tab's whole life.
  const follow = useCallback((s: RemoteStatus) => {
    setStatus(s);
    const change = s.change;
    if (change?.state === "pending") {
      setWaiting(change.action);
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
  }, []);

  // Reads the stored connection. A keyring that cannot be read now (locked, not answering, no store) is said as
  // such, never as "Not configured", and read again later.
  const readConnection = useCallback(async (storeState: string | null) => {
    if (reading.current) return;
    reading.current = true;
    storeAtRead.current = storeState;
    try {
      const s = await invoke<RemoteStatus>("mcp_remote_status");
      const shownUrl = storedUrl.current;
      const shown = storedKey.current;
      follow(s);
      setRead({ state: "read" });
      const field = endpointRef.current;
      if (!endpointSet.current) {
        endpointSet.current = true;
        setEndpoint(s.url || DEFAULT_REMOTE_ENDPOINT);
      } else if (s.url !== shownUrl && (field === shownUrl || field === (shownUrl || DEFAULT_REMOTE_ENDPOINT))) {
        setEndpoint(s.url || DEFAULT_REMOTE_ENDPOINT);
      }
      storedUrl.current = s.url;
      storedKey.current = `${s.configured}:${s.url}`;
      // Read again every few seconds while a change waits or after the stored connection changed, less and less
      // often while nothing changes.
      // An earlier run's change of it not checked yet is read again every few seconds too, until it is checked.
      const unchecked = unfinishedOf(s.unfinished)?.checked === false;
      if (waitingRef.current || storedKey.current !== shown || unchecked) backoff.current = READ_BACKOFF_FIRST_MS;
      nextReadAt.current = Date.now() + backoff.current;
      backoff.current = Math.min(backoff.current * 2, READ_BACKOFF_MAX_MS);
    } catch (err) {
      setRead({ state: "failed", reason: rejectionText(err, REMOTE_TEXTS.readFailed) });
      void readUnfinishedUnread();
      nextReadAt.current = Date.now() + backoff.current;
      backoff.current = Math.min(backoff.current * 2, READ_BACKOFF_MAX_MS);
    } finally {
      reading.current = false;
    }
  }, [follow]);

  // The credential store's state (answered at once, without asking the keyring): whether it shows its password
  // prompt, and when it can be read again.
  const readStore = async (): Promise<CredentialStoreStatus | null> => {
    try {
      const s = credentialStoreOf(await invoke("mcp_status"));
      setStore(s);
      // A refusal said the keyring stays locked: once it is unlocked, that is no longer so.
      if (s && refusedStore.current !== undefined) {
        if (s.state === "available" && refusedStore.current !== "available") {
          refusedStore.current = undefined;
          setError("");
        } else if (s.state !== "waiting") {
          refusedStore.current = s.state;
        }
      }
      return s;
    } catch {
      return null;
    }
  };

  // While the connection is being read or cannot be read, an earlier run's unanswered change of it is still said: the
  // report is the keyring store's, which answers without the connection. One question at a time.
  const readUnfinishedUnread = async () => {
    if (askingUnfinished.current) return;
    askingUnfinished.current = true;
    try {
      const reply = await invoke<{ unfinished?: unknown }>("secrets_status");
      const line = Array.isArray(reply?.unfinished)
        ? reply.unfinished.find((u: unknown) => (u as { entry?: unknown } | null)?.entry === REMOTE_ENTRY)
        : undefined;
      setUnreadUnfinished(unfinishedOf(line));
    } catch {
      // Said again at the next look.
    } finally {
      askingUnfinished.current = false;
    }
  };

  useEffect(() => {
    void readConnection(null);
    // The report's line is said while the connection is read, which may wait for the keyring.
    void readUnfinishedUnread();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- read once when the tab opens; the follower reads later
  }, []);

  const readFailed = read.state === "failed";
  // The line of an earlier run's unanswered change: from the connection's status once it is read, else from the store's.
  const shownUnfinished = read.state === "read" ? unfinishedOf(status.unfinished) : unreadUnfinished;
  const unfinished = shownUnfinished && unfinishedDismissed !== "all" && unfinishedDismissed !== shownUnfinished.at
    ? shownUnfinished
    : null;
  // A line not checked yet is checked once the keyring can be read: the tab reads again until it is.
  const unfinishedUnchecked = unfinished !== null && !unfinished.checked;
  // Follows the keyring: often while a read or a save waits (to say when the keyring shows its password prompt),
  // every few seconds while the connection could not be read or a change waits for the keyring. The connection is
  // read again when the store's state changed (unless it is only waiting now), or when its backoff is over.
  const following = readFailed || waiting !== false || refused || unfinishedUnchecked;
  const tick = async () => {
    const s = await readStore();
    // The store's line while the connection is not read: followed while it cannot be read, or is not checked yet.
    if (readFailed || (read.state === "reading" && unfinishedUnchecked)) void readUnfinishedUnread();
    if (saving || !(readFailed || waitingRef.current || refused || unfinishedUnchecked)) return;
    const state = s?.state ?? null;
    const changed = state !== storeAtRead.current && state !== "waiting";
    if (changed || Date.now() >= nextReadAt.current) void readConnection(state);
  };
  const urgent = saving !== false || read.state === "reading";
  useRefreshWhileWaiting(urgent || following, () => void tick(), urgent ? KEYRING_PROMPT_POLL_MS : KEYRING_WAITING_POLL_MS);

  const save = async (enabled: boolean) => {
    setSaving(enabled ? "save" : "delete");
    setError("");
    setNote("");
    try {
      const reply = await invoke<RemoteStatus | RemotePending>("mcp_remote_save", { url: endpoint, token, enabled });
      setToken("");
      setUnfinishedDismissed("all");
      if (isPending(reply)) {
        // Not answered yet is no failure: the tab says so and follows the change.
        setNote(reply.message);
        setWaiting(enabled ? "save" : "delete");
        nextReadAt.current = Date.now() + KEYRING_WAITING_POLL_MS;
        return;
      }
      setStatus({ configured: reply.configured, url: reply.url });
      setRead({ state: "read" });
      storedUrl.current = reply.url;
      storedKey.current = `${reply.configured}:${reply.url}`;
      setEndpoint(reply.url);
      setNote(enabled ? REMOTE_TEXTS.saved : REMOTE_TEXTS.removed);
    } catch (err) {
      setError(typeof err === "string" && err !== "" ? err : "Could not save the connection.");
      // Refused while the keyring could not keep it: its words hold until the keyring is seen unlocked.
      const s = await readStore();
      refusedStore.current = s && s.state !== "available" ? s.state : undefined;
      // Nothing was changed here, but what is stored may not be what the tab showed (another Quorvelle's change of
      // it was still open, or the keyring stayed locked): the tab reads it again and follows it from now on.
      setRefused(true);
      backoff.current = READ_BACKOFF_FIRST_MS;
      nextReadAt.current = 0;
      void readConnection(storeAtRead.current);
    } finally {
      setSaving(false);
    }
  };

  // While a save, a removal or the read waits at the keyring's password prompt, that is what the user has to do.
  const atPrompt = store?.prompt === true;
  const promptLine = !atPrompt
    ? null
    : saving === "save" || (!saving && waiting === "save")
      ? REMOTE_TEXTS.savePrompt
      : saving === "delete" || (!saving && waiting === "delete")
        ? REMOTE_TEXTS.removePrompt
        : read.state !== "read"
          ? REMOTE_TEXTS.readPrompt
          : null;

  const known = read.state === "read";
  // Saving replaces whatever is stored: offered once the stored connection is known, or while a locked keyring
  // keeps it from being read (the save asks for the keyring's password, which unlocks it).
  const lockedUnread = readFailed && store?.state === "locked";
  const canSave = known || lockedUnread;
  // Why Save is not offered while a keyring that does not answer keeps the connection from being read (a locked one
  // says why it is, a prompt says what to do, and no store at all says so in the note above).
  const saveWaits = readFailed && !canSave && !promptLine && store?.state === "waiting";
  // Disconnecting is offered while a connection is configured, and while a locked keyring (its prompt closed) keeps
  // the connection from being read: the removal asks for the keyring's password, as its refusal said.
  const canDisconnect = (known && status.configured) || lockedUnread;
  const description = known
    ? (status.configured ? `Configured: ${status.url}` : "Add the HTTPS endpoint and bearer token issued by your server.")
    : read.state === "reading" ? REMOTE_TEXTS.reading : REMOTE_TEXTS.notRead;
  const badge = known ? (status.configured ? "Configured" : "Not configured") : read.state === "reading" ? REMOTE_TEXTS.readingBadge : REMOTE_TEXTS.notReadBadge;

  return (
    <div className="qv-settings-sections">
      <section aria-label="Connection">
        <SettingsGroupHeading>Connection</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Server-hosted MCP" description={description}>
            <span className={`qv-pill ${known && status.configured ? "qv-pill--accent" : ""}`} data-testid="remote-badge">{badge}</span>
          </SettingsRow>
          {readFailed && !promptLine && (
            <p role="note" className="qv-settings-note" data-testid="remote-read-failed">
              {read.reason} {REMOTE_TEXTS.follows}
            </p>
          )}
          {promptLine && (
            <p className="qv-status qv-status--warning" role="status" data-testid="keyring-prompt">
              <span className="qv-status__dot" aria-hidden="true" />{promptLine}
            </p>
          )}
          {unfinished && (
            <div role="note" className="qv-settings-note" data-testid="remote-unfinished">
              <p>{remoteUnfinishedText(unfinished)}</p>
              <Button size="sm" onClick={() => {
                setUnfinishedDismissed(unfinished.at);
                // Only the line shown: a later change of the connection (another Quorvelle's) is another line.
                void invoke("secrets_dismiss_unfinished", { entries: [{ entry: REMOTE_ENTRY, at: unfinished.at }] }).catch(() => {});
              }}>Dismiss</Button>
            </div>
          )}
          <form ref={form} className="qv-settings-form" onSubmit={(e) => { e.preventDefault(); if (canSave) void save(true); }}>
            <label className="qv-field">Server endpoint
              <input className="qv-input" type="url" required placeholder="https://your-server.example.com/mcp"
                value={endpoint} onChange={(e) => setEndpoint(e.target.value)} />
            </label>
            <label className="qv-field">Bearer token
              <input className="qv-input" type="password" required autoComplete="off" maxLength={1024}
                placeholder={known && status.configured ? "Enter a token to update the connection" : "Server token"}
                value={token} onChange={(e) => setToken(e.target.value)} />
            </label>
            {error && <p role="alert" className="qv-settings-error">{error}</p>}
            {saveWaits && <p role="note" className="qv-settings-note" data-testid="remote-save-waits">{REMOTE_TEXTS.saveWaits}</p>}
            {note && !error && !promptLine && <p role="status" className="qv-settings-status">{note}</p>}
            <div className="qv-button-group">
              {canDisconnect && (
                <Button size="sm" disabled={saving !== false || waiting !== false} onClick={() => void save(false)}>Disconnect future sessions</Button>
              )}
              <Button type="submit" size="sm" variant="primary" disabled={saving !== false || waiting !== false || !canSave}>
                {saving ? "Saving…" : "Save connection"}
              </Button>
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
