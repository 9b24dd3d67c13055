// The swarm's mailbox as a chat: every inbox of the swarm folder, polled,
// and a composer that writes operator messages in the agents' mail format.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { mailId, safeMailName, type MailMessage } from "./runState";
import { roleLook } from "./swarmModel";

export const CHAT_POLL_MS = 3000;

interface Entry {
  name: string;
  isDirectory?: boolean;
  isFile?: boolean;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

async function listEntries(path: string): Promise<Entry[]> {
  const reply = (await desktopApi()!.file.list(path)) as { success?: unknown; entries?: unknown } | null;
  if (reply?.success !== true || !Array.isArray(reply.entries)) throw new Error("list failed");
  return reply.entries as Entry[];
}

/** The operator's own record of what it sent, beside the inboxes; agents never consume it. */
export const SENT_FOLDER = "sent";

/**
 * Reads the inboxes and the operator's sent records. Message names are unique
 * and never rewritten, so each file is read once: `cache` keeps what was read,
 * keyed by folder and name, and loses the names that are gone. An operator
 * message shows once, from its sent record: the inbox copies of the same id
 * are left out (they disappear anyway once an agent consumes them), and so
 * are the copies of `sending`, messages whose record is not written yet: a
 * copy names only its own inbox, so one seen halfway through a broadcast
 * would show as sent to that one agent.
 */
export async function readMailbox(
  swarmPath: string, cache: Map<string, MailMessage>, sending: ReadonlySet<string> = new Set(),
): Promise<MailMessage[]> {
  const api = desktopApi()!;
  const present = new Set<string>();
  const read = async (key: string, path: string, name: string): Promise<MailMessage | undefined> => {
    present.add(key);
    const kept = cache.get(key);
    if (kept) return kept;
    try {
      const reply = (await api.file.read(path)) as { success?: unknown; content?: unknown } | null;
      if (reply?.success !== true || typeof reply.content !== "string") return undefined;
      const parsed = JSON.parse(reply.content) as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return undefined;
      const msg = { ...(parsed as object), filename: name };
      cache.set(key, msg);
      return msg;
    } catch {
      return undefined;
    }
  };
  const jsonNames = (entries: Entry[]) => entries.filter((e) => e.isFile && e.name.endsWith(".json")).map((e) => e.name).sort();

  const out: MailMessage[] = [];
  const sentIds = new Set<unknown>();
  // The folders are listed, and the files read, all at once: one after another, a pass of a dozen
  // round trips took seconds on a loaded machine, and a sent message waited for it.
  const listSent = listEntries(`${swarmPath}/${SENT_FOLDER}`).then(jsonNames, () => [] as string[]); // none sent yet
  const [sentNames, inbox] = await Promise.all([listSent, listEntries(`${swarmPath}/inbox`)]);
  const sentRead = Promise.all(sentNames.map((name) =>
    // The leading slash keeps these keys apart from the inbox ones, which start with a folder name.
    read(`/${SENT_FOLDER}/${name}`, `${swarmPath}/${SENT_FOLDER}/${name}`, name)));
  const folders = inbox.filter((e) => e.isDirectory && safeMailName(e.name));
  const listed = await Promise.all(folders.map((folder) =>
    listEntries(`${swarmPath}/inbox/${folder.name}`).then((entries) => ({ folder: folder.name, entries }), () => null)));
  const inboxRead: Array<Promise<MailMessage | undefined>> = [];
  for (const l of listed) {
    if (!l) continue;
    for (const name of jsonNames(l.entries)) {
      if (sending.has(name.slice(0, -".json".length))) continue;
      const key = `${l.folder}/${name}`;
      inboxRead.push(read(key, `${swarmPath}/inbox/${key}`, name));
    }
  }
  const [sent, received] = await Promise.all([sentRead, Promise.all(inboxRead)]);
  for (const msg of sent) {
    if (!msg) continue;
    sentIds.add(msg.id);
    out.push(msg);
  }
  for (const msg of received) if (msg && !(msg.from === "@operator" && sentIds.has(msg.id))) out.push(msg);
  for (const key of [...cache.keys()]) if (!present.has(key)) cache.delete(key);
  return out.sort((a, b) => (text(a.timestamp) < text(b.timestamp) ? -1 : text(a.timestamp) > text(b.timestamp) ? 1 : 0));
}

/** How an operator message reached the agents: their mailboxes, or typed into their terminals. */
export type OperatorChannel = "mail" | "terminal";

/**
 * Keeps the operator's record of one sent message: its recipients as chosen
 * (`@all` or a label) and the labels it reached.
 */
export async function recordOperatorMessage(
  swarmPath: string, message: { id: string; to: string; recipients: string[]; body: string; timestamp: string; via: OperatorChannel },
): Promise<void> {
  const api = desktopApi();
  if (!api || message.recipients.length === 0) return;
  const { id, to, recipients, body, timestamp, via } = message;
  const record = { id, from: "@operator", to, recipients, body, type: "message", timestamp, via };
  await api.file.mkdir(`${swarmPath}/${SENT_FOLDER}`);
  await api.file.write(`${swarmPath}/${SENT_FOLDER}/${id}.json`, JSON.stringify(record) + "\n", "utf8");
}

/** Writes one operator message into a label's inbox; true when it was written. */
export async function writeOperatorMessage(swarmPath: string, label: string, body: string, id: string, timestamp: string): Promise<boolean> {
  if (!safeMailName(label)) return false;
  const api = desktopApi();
  if (!api) return false;
  const message = { id, from: "@operator", to: label, body, type: "message", timestamp };
  await api.file.mkdir(`${swarmPath}/inbox/${label}`);
  const reply = (await api.file.write(`${swarmPath}/inbox/${label}/${id}.json`, JSON.stringify(message) + "\n", "utf8")) as
    { success?: unknown } | null;
  return reply?.success === true;
}

/** Who an operator message went to, as the chat names them. */
export function recipientText(m: MailMessage): string {
  const to = text(m.to);
  if (to === "@all") return "All Agents";
  if (to === "@operator") return "Operator";
  if (to !== "") return to;
  return Array.isArray(m.recipients) ? m.recipients.filter((r): r is string => typeof r === "string").join(", ") : "";
}

const TYPE_BADGES: Record<string, [label: string, tone: string]> = {
  worker_done: ["Done", "success"],
  status: ["Info", "info"],
  escalation: ["Escalation", "warning"],
};

function timeOf(ts: unknown): string {
  const n = Number(text(ts));
  if (text(ts) === "" || !Number.isFinite(n)) return "";
  return new Date(n * 1000).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

interface ChatProps {
  swarmPath: string | null;
  shown: boolean;
  /** Counts the operator messages recorded elsewhere (typed into terminals): each change reads the mailbox at once. */
  recorded?: number;
  /** New messages arrived while the chat was not shown. */
  onUnread: (count: number) => void;
}

export function SwarmChatPanel({ swarmPath, shown, onUnread, recorded = 0 }: ChatProps) {
  const [messages, setMessages] = useState<MailMessage[]>([]);
  const [roles, setRoles] = useState<Map<string, string>>(new Map());
  const [target, setTarget] = useState("@all");
  const [draft, setDraft] = useState("");
  const [sending, setSending] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  /** Ids of the operator messages being written, until their record is. */
  const sendingIds = useRef(new Set<string>());
  const log = useRef<HTMLDivElement>(null);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const unread = useRef(onUnread);
  unread.current = onUnread;
  /** Reads the mailbox now (after the pass under way, if one is), not at the next poll. */
  const readNow = useRef<() => void>(() => {});

  useEffect(() => {
    setRoles(new Map());
    if (!swarmPath || !desktopApi()) return;
    let live = true;
    desktopApi()!.file.read(`${swarmPath}/agents.json`).then(
      (r: { success?: unknown; content?: unknown } | null) => {
        if (!live || r?.success !== true || typeof r.content !== "string") return;
        try {
          const list = JSON.parse(r.content) as unknown;
          if (!Array.isArray(list)) return;
          const map = new Map<string, string>();
          for (const a of list) if (a && typeof a.label === "string" && a.label !== "") map.set(a.label, typeof a.role === "string" ? a.role : "builder");
          setRoles(map);
        } catch {
          // Not a roster: no recipients.
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [swarmPath]);

  useEffect(() => {
    setMessages([]);
    if (!swarmPath) return;
    let live = true;
    let timer = 0;
    const cache = new Map<string, MailMessage>();
    let lastIds = "[]";
    let lastCount = 0;
    let running = false;
    let again = false;
    const pass = async () => {
      running = true;
      again = false;
      try {
        if (!desktopApi()) throw new Error("no bridge");
        const list = await readMailbox(swarmPath, cache, sendingIds.current);
        if (!live) return;
        // The recipients are part of what a row shows, so they count as a change too.
        const ids = JSON.stringify(list.map((m) => [m.id, m.to]));
        if (ids !== lastIds) {
          lastIds = ids;
          // The operator's own messages are not unread.
          const count = list.filter((m) => m.from !== "@operator").length;
          const grew = count - lastCount;
          lastCount = count;
          setMessages(list);
          if (grew > 0) {
            if (!shownRef.current) unread.current(grew);
            requestAnimationFrame(() => log.current?.scrollTo?.({ top: log.current.scrollHeight, behavior: "smooth" }));
          }
        }
      } catch {
        // A failed pass is ignored; the next one runs.
      }
      running = false;
      if (live) timer = window.setTimeout(() => void pass(), again ? 0 : CHAT_POLL_MS);
    };
    readNow.current = () => {
      if (!live) return;
      if (running) {
        again = true;
        return;
      }
      window.clearTimeout(timer);
      void pass();
    };
    void pass();
    return () => {
      live = false;
      readNow.current = () => {};
      window.clearTimeout(timer);
    };
  }, [swarmPath]);

  useEffect(() => {
    if (recorded > 0) readNow.current();
  }, [recorded]);

  const send = async () => {
    const body = draft.trim();
    if (body === "" || sending || !swarmPath) return;
    setSending(true);
    try {
      const labels = target === "@all" ? [...roles.keys()] : [target];
      const now = Date.now();
      const id = mailId(now);
      const timestamp = String(Math.floor(now / 1000));
      const reached: string[] = [];
      sendingIds.current.add(id);
      for (const label of labels) {
        try {
          if (await writeOperatorMessage(swarmPath, label, body, id, timestamp)) reached.push(label);
        } catch {
          // A failed send is silent: the message does not show at the next poll.
        }
      }
      try {
        await recordOperatorMessage(swarmPath, { id, to: target, recipients: reached, body, timestamp, via: "mail" });
      } catch {
        // The agents got it; only the chat's own record is missing.
      }
      // Without a record the copies are all there is to show.
      sendingIds.current.delete(id);
      readNow.current();
    } finally {
      setDraft("");
      setSending(false);
    }
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };

  const pinned = [...messages].reverse().find((m) => m.from === "@operator");
  const pinnedText = pinned ? text(pinned.body) : "";

  return (
    <section className="qv-swarm-chat" hidden={!shown} aria-label="Swarm chat">
      {pinned && (
        <p className="qv-swarm-chat__pinned"><strong>OPERATOR</strong> {pinnedText.length > 120 ? `${pinnedText.slice(0, 120)}...` : pinnedText}</p>
      )}
      <div className="qv-swarm-chat__log" ref={log} role="log">
        {messages.length === 0 ? (
          <div className="qv-empty">
            <p className="qv-empty__title">No messages yet</p>
            <p className="qv-empty__text">Send a message below or wait for agents to communicate.</p>
          </div>
        ) : (
          messages.map((m) => {
            const from = text(m.from);
            const op = from === "@operator";
            const key = `${from}>${text(m.to)}/${m.filename}`;
            const body = text(m.body);
            const long = body.length > 280;
            const open = expanded.has(key);
            const badge = TYPE_BADGES[text(m.type)];
            const recipients = recipientText(m);
            const highlight = text(m.type) === "status" && /summary|approved/i.test(body);
            return (
              <article key={key} className={`qv-swarm-msg${highlight ? " qv-swarm-msg--highlight" : ""}`} data-testid="swarm-chat-message">
                <header>
                  <Icon name={op ? "user" : roleLook(roles.get(from) ?? "builder").icon} size={14} />
                  <strong>{op ? "You" : from}</strong>
                  {badge && <span className={`qv-badge qv-swarm-tone--${badge[1]}`}>{badge[0]}</span>}
                  {recipients !== "" && <span className="qv-swarm-muted" data-testid="swarm-chat-recipients">→ {recipients}</span>}
                  {op && m.via === "terminal" && <span className="qv-swarm-muted">typed in terminal</span>}
                  <span className="qv-swarm-muted">{timeOf(m.timestamp)}</span>
                </header>
                <p className="qv-swarm-msg__body">{long && !open ? `${body.slice(0, 280)}...` : body}</p>
                {long && (
                  <button type="button" className="qv-button qv-button--ghost qv-button--sm" onClick={() => {
                    const next = new Set(expanded);
                    if (open) next.delete(key);
                    else next.add(key);
                    setExpanded(next);
                  }}>{open ? "less" : "more"}</button>
                )}
              </article>
            );
          })
        )}
      </div>
      <div className="qv-swarm-composer">
        <select className="qv-input" aria-label="Recipient" value={target} onChange={(e) => setTarget(e.target.value)}>
          <option value="@all">All Agents</option>
          {[...roles.keys()].map((l) => <option key={l} value={l}>{l}</option>)}
        </select>
        <textarea className="qv-input" rows={1} placeholder="Direct the Swarm..." aria-label="Message to the swarm" value={draft}
          onChange={(e) => setDraft(e.target.value)} onKeyDown={onKey} />
        <IconButton icon="send" label="Send message" onClick={() => void send()} />
      </div>
    </section>
  );
}
