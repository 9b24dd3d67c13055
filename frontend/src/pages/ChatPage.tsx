// The chat page: a sidebar of conversations (threads grouped by workspace
// folder, or a flat list of agents) and the shown conversation with its
// composer. Each panel has its own store and stays mounted between visits.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import "../sidebar/sidebar.css";
import "../chat/chat.css";
import { desktopApi } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { SidebarFooter } from "../sidebar/SidebarFooter";
import {
  CHAT_MODES, CHAT_PROVIDERS, GROK_MODEL_RULE, NEW_CONVERSATION, providerLabel, useAgentChatStore, useThreadChatStore,
  type ChatMode, type ChatProvider, type ChatSession, type ChatStore,
} from "../chat/chatStore";
import { useWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { pickedFolder, sameFolder } from "../stores/folders";
import {
  CHAT_PAGE_TEXTS, SLOW_ANSWER_MS, elapsedText, isSystemFolder, lastName, menuPosition, noun, nounTitle, providerLockedText,
  sinceText, type ChatPanel,
} from "../chat/chatModel";

interface MenuItemDef {
  label: string;
  disabled?: boolean;
  run(): void;
}
/** An open actions menu: where, and for what. Its items are made at each render, so they follow a request that starts or ends. */
interface OpenMenu {
  left: number;
  top: number;
  target: { kind: "session" | "folder"; id: string };
}

function ActionsMenu({ menu, items, onClose }: { menu: OpenMenu; items: MenuItemDef[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, [menu]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener("pointerdown", down, true);
    return () => document.removeEventListener("pointerdown", down, true);
  }, [onClose]);
  const onKey = (e: KeyboardEvent) => {
    const buttons = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const go = (i: number) => buttons[(i + buttons.length) % buttons.length]?.focus();
    if (e.key === "Escape") onClose();
    else if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(buttons.length - 1);
    else return;
    e.preventDefault();
  };
  return (
    <div ref={ref} role="menu" aria-label="Conversation actions" className="qv-menu qv-chat-menu" onKeyDown={onKey}
      style={{ left: menu.left, top: menu.top }}>
      {items.map((item) => (
        <button key={item.label} type="button" role="menuitem" className="qv-menu__item" disabled={item.disabled}
          onClick={() => { onClose(); item.run(); }}>
          <span className="qv-menu__label">{item.label}</span>
        </button>
      ))}
    </div>
  );
}

export default function ChatPage() {
  const { pathname } = useLocation();
  const [panel] = useState<ChatPanel>(() => (pathname.startsWith("/agent") ? "agent" : "thread"));
  const store: ChatStore = panel === "agent" ? useAgentChatStore : useThreadChatStore;
  return <ChatPanelView panel={panel} store={store} />;
}

/** The running request's status line: the elapsed time and, after a long silence, what the CLI may wait for. */
function RunningStatus({ label }: { label: string }) {
  const [started] = useState(() => Date.now());
  const [now, setNow] = useState(started);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const elapsed = now - started;
  return (
    <>
      <p className="qv-chat__status">
        <Icon name="spinner" size={14} /> {label} is working...{" "}
        <span className="qv-chat__elapsed">{elapsedText(elapsed)}</span>
      </p>
      {elapsed >= SLOW_ANSWER_MS ? <p role="status" className="qv-chat__status">{CHAT_PAGE_TEXTS.slowAnswer}</p> : null}
    </>
  );
}

export function ChatPanelView({ panel, store }: { panel: ChatPanel; store: ChatStore }) {
  const navigate = useNavigate();
  const { sessions, activeId, requests } = store();
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const [draftFolder, setDraftFolder] = useState("");
  const [draftWorkspace, setDraftWorkspace] = useState("");
  const [provider, setProvider] = useState<ChatProvider>("claude");
  const [grokModel, setGrokModel] = useState("");
  const [mode, setMode] = useState<ChatMode>("plan");
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [showArchive, setShowArchive] = useState(false);
  const [showSystem, setShowSystem] = useState(false);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [providerNote, setProviderNote] = useState(false);
  const composing = useRef(false);
  const endRef = useRef<HTMLDivElement>(null);

  const active = sessions.find((s) => s.id === activeId) ?? null;
  const running = active ? Boolean(requests[active.id]) : false;
  const shownProvider = active?.provider ?? provider;
  const folder = active?.folder ?? draftFolder;
  const folders = workspaces.filter((w) => !w.isArchived && w.workingDirectory);
  const folderIds = new Set(folders.map((w) => w.id));
  const systemCount = folders.filter(isSystemFolder).length;
  const shownFolders = folders.filter((w) => showSystem || !isSystemFolder(w));
  const live = sessions.filter((s) => !s.archived);
  const archived = sessions.filter((s) => s.archived);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: "end" });
  }, [active?.messages.length, running]);

  const startDraft = (ws?: Workspace) => {
    store.getState().select(null);
    setText("");
    setError("");
    setProviderNote(false);
    setMode("plan");
    setDraftWorkspace(ws?.id ?? "");
    setDraftFolder(ws?.workingDirectory ?? "");
    if (ws) {
      useWorkspaceStore.getState().switchWorkspace(ws.id);
      setExpanded((e) => ({ ...e, [ws.id]: true }));
    }
  };

  const selectSession = (s: ChatSession) => {
    store.getState().select(s.id);
    setText("");
    setError("");
    setProviderNote(false);
    setMode(s.mode);
    if (!s.archived) setShowArchive(false);
  };

  const send = async () => {
    if (!text.trim() || running || active?.archived) return;
    if (!folder) {
      setError(CHAT_PAGE_TEXTS.noFolder);
      return;
    }
    const model = active?.model ?? grokModel.trim();
    if (shownProvider === "grok" && !GROK_MODEL_RULE.test(model)) {
      setError(CHAT_PAGE_TEXTS.grokModel);
      return;
    }
    const typed = text;
    try {
      const id = active?.id ?? store.getState().create(draftWorkspace, draftFolder, provider, mode, shownProvider === "grok" ? model : undefined);
      setText("");
      setError("");
      await store.getState().send(id, typed, mode);
    } catch (err) {
      setText(typed);
      setError(err instanceof Error && err.message ? err.message : CHAT_PAGE_TEXTS.startFailed);
    }
  };

  const stop = async () => {
    if (!active) return;
    try {
      await store.getState().stop(active.id);
    } catch {
      setError(CHAT_PAGE_TEXTS.stopFailed);
    }
  };

  const openFolder = async () => {
    try {
      const path = pickedFolder(await desktopApi()?.dialog.openDirectory());
      if (!path) return;
      const ws = useWorkspaceStore.getState();
      let target = ws.workspaces.find((w) => !w.isArchived && sameFolder(w.workingDirectory, path));
      if (!target) {
        const id = ws.createWorkspace(lastName(path), 0, path);
        target = useWorkspaceStore.getState().workspaces.find((w) => w.id === id);
      }
      if (!target) throw new Error();
      setDraftWorkspace(target.id);
      setDraftFolder(target.workingDirectory);
      useWorkspaceStore.getState().switchWorkspace(target.id);
      setError("");
    } catch {
      setError(CHAT_PAGE_TEXTS.openFailed);
    }
  };

  const openMenu = (e: MouseEvent, kind: OpenMenu["target"]["kind"], id: string) => {
    e.preventDefault();
    setMenu({ ...menuPosition(e.clientX, e.clientY, window.innerWidth, window.innerHeight), target: { kind, id } });
  };

  const sessionMenu = (s: ChatSession): MenuItemDef[] => {
    const busy = Boolean(requests[s.id]);
    return [
      {
        label: "Rename",
        run: () => {
          const answer = window.prompt(`Rename ${noun(panel)}`, s.title);
          if (answer) store.getState().rename(s.id, answer);
        },
      },
      { label: s.archived ? "Restore" : "Archive", disabled: busy, run: () => store.getState().archive(s.id, !s.archived) },
      {
        label: `Delete ${noun(panel)}`,
        disabled: busy,
        run: () => {
          if (window.confirm("Delete this saved conversation? Your workspace files will be kept.")) store.getState().remove(s.id);
        },
      },
    ];
  };

  const folderMenu = (w: Workspace): MenuItemDef[] => [
    { label: w.isPinned ? "Unpin folder" : "Pin folder", run: () => useWorkspaceStore.getState().toggleWorkspacePin(w.id) },
    { label: "New thread in folder", run: () => startDraft(w) },
  ];

  const title = (s: ChatSession) => (s.title === NEW_CONVERSATION ? `New ${noun(panel)}` : s.title);

  const row = (s: ChatSession) => {
    const busy = Boolean(requests[s.id]);
    const last = [...s.messages].reverse().find((m) => m.role !== "error");
    const meta = busy ? "Working" : s.messages.length ? (panel === "agent" ? sinceText(s.updatedAt, Date.now()) : "") : "Draft";
    return (
      <li key={s.id} className={`qv-sidebar-row qv-chat-row${panel === "agent" ? " qv-chat-row--agent" : ""}`}
        data-selected={s.id === activeId || undefined} onContextMenu={(e) => openMenu(e, "session", s.id)}>
        <button type="button" className="qv-chat-row__main" aria-current={s.id === activeId || undefined} onClick={() => selectSession(s)}>
          {panel === "agent" ? <span className="qv-chat-avatar" aria-hidden="true"><Icon name="user" size={14} /></span>
            : <span className={`qv-chat-dot${busy ? " is-running" : ""}`} aria-hidden="true" />}
          <span className="qv-chat-row__title">{title(s)}</span>
          {meta ? <span className="qv-chat-row__meta">{meta}</span> : null}
          {panel === "agent" ? <span className="qv-chat-row__line">{last?.text ?? "Ready to work in this folder"}</span> : null}
        </button>
        <span className="qv-sidebar-row__actions">
          <IconButton icon="more" size="sm" label={`Actions for ${title(s)}`} tooltip="More actions" onClick={(e) => openMenu(e, "session", s.id)} />
        </span>
      </li>
    );
  };

  const folderEntry = (w: Workspace) => {
    const name = lastName(w.workingDirectory) || w.name;
    const inside = live.filter((s) => s.workspaceId === w.id);
    const holdsDraft = !active && draftWorkspace === w.id;
    const open = expanded[w.id] ?? (holdsDraft || (active?.workspaceId === w.id));
    return (
      <li key={w.id} className="qv-chat-folder" onContextMenu={(e) => openMenu(e, "folder", w.id)}>
        <div className="qv-sidebar-row qv-chat-folder__head">
          {inside.length || holdsDraft ? (
            <button type="button" className="qv-ws__chevron" aria-label={`${open ? "Collapse" : "Expand"} ${name}`}
              onClick={() => setExpanded((e) => ({ ...e, [w.id]: !open }))}>
              <Icon name={open ? "chevronDown" : "chevronRight"} size={14} />
            </button>
          ) : <span className="qv-chat-folder__spacer" aria-hidden="true" />}
          <button type="button" className="qv-chat-row__main qv-chat-folder__name" aria-label={`Open folder ${name}`} onClick={() => {
            setExpanded((e) => ({ ...e, [w.id]: true }));
            if (inside[0]) selectSession(inside[0]);
            else startDraft(w);
          }}>
            <Icon name={open ? "folderOpen" : "folder"} size={14} />
            <span className="qv-chat-row__title">{name}</span>
          </button>
          <span className="qv-sidebar-row__actions">
            <IconButton icon="more" size="sm" label={`Actions for folder ${name}`} tooltip="More actions" onClick={(e) => openMenu(e, "folder", w.id)} />
          </span>
        </div>
        {open ? (
          <ul className="qv-chat-list qv-chat-list--nested">
            {inside.map(row)}
            {holdsDraft ? (
              <li className="qv-sidebar-row qv-chat-row" data-selected>
                <button type="button" className="qv-chat-row__main" onClick={() => startDraft(w)}>
                  <span className="qv-chat-dot" aria-hidden="true" />
                  <span className="qv-chat-row__title">New thread</span> <span className="qv-chat-row__meta">Draft</span>
                </button>
              </li>
            ) : null}
          </ul>
        ) : null}
      </li>
    );
  };

  // A menu whose conversation or folder is gone shows nothing.
  const menuTarget = menu?.target;
  const menuSession = menuTarget?.kind === "session" ? sessions.find((s) => s.id === menuTarget.id) : undefined;
  const menuFolder = menuTarget?.kind === "folder" ? workspaces.find((w) => w.id === menuTarget.id) : undefined;
  const menuItems = menuSession ? sessionMenu(menuSession) : menuFolder ? folderMenu(menuFolder) : null;

  const pinned = shownFolders.filter((w) => w.isPinned);
  const others = shownFolders.filter((w) => !w.isPinned);
  const loose = live.filter((s) => !folderIds.has(s.workspaceId));
  const pickable = workspaces.filter((w) => (!w.isArchived && w.workingDirectory && !isSystemFolder(w)) || w.id === draftWorkspace);
  const sendDisabled = Boolean(active?.archived) || !text.trim() || !folder;

  const onComposerKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !composing.current && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const modeNote = useMemo(() => CHAT_MODES.find((m) => m.id === mode)?.note ?? "", [mode]);

  return (
    <section className="qv-chat" data-page="ChatPage" data-panel={panel} aria-label="Chat">
      <aside className="qv-sidebar qv-chat__sidebar" aria-label={panel === "agent" ? "Agents" : "Threads"}>
        <header className="qv-sidebar__header">
          <h2 className="qv-sidebar__title">{panel === "agent" ? "Agents" : "Threads"}</h2>
          <IconButton icon="plus" size="sm" label={panel === "agent" ? "New agent" : "New thread"}
            onClick={() => { startDraft(); setShowArchive(false); }} />
        </header>
        <div className="qv-sidebar__body" onScroll={() => setMenu(null)}>
          {panel === "thread" ? (
            <>
              <section className="qv-sidebar__section" aria-label="Pinned">
                <h3 className="qv-chat__section-title">Pinned</h3>
                {pinned.length ? <ul className="qv-chat-list">{pinned.map(folderEntry)}</ul> : <p className="qv-sidebar__empty">Pin a folder to keep it here.</p>}
              </section>
              <section className="qv-sidebar__section" aria-label="Folders">
                <h3 className="qv-chat__section-title">Folders</h3>
                <ul className="qv-chat-list">{others.map(folderEntry)}</ul>
                {systemCount > 0 ? (
                  <button type="button" className="qv-system-toggle" onClick={() => setShowSystem((v) => !v)}>
                    {showSystem ? "Hide system folders" : <>{systemCount} system folder{systemCount > 1 ? "s" : ""} hidden · <strong>Show</strong></>}
                  </button>
                ) : null}
              </section>
              {loose.length ? <ul className="qv-chat-list">{loose.map(row)}</ul> : null}
            </>
          ) : live.length ? (
            <ul className="qv-chat-list">{live.map(row)}</ul>
          ) : (
            <p className="qv-sidebar__empty">Create your first agent with +</p>
          )}
          {panel === "thread" || archived.length ? (
            <section className="qv-sidebar__section">
              <button type="button" className="qv-sidebar__section-header" aria-expanded={showArchive} onClick={() => setShowArchive((v) => !v)}>
                <Icon name={showArchive ? "chevronDown" : "chevronRight"} size={12} />
                Archived {noun(panel)}s
              </button>
              {showArchive ? (archived.length ? <ul className="qv-chat-list">{archived.map(row)}</ul> : <p className="qv-sidebar__empty">No archived {noun(panel)}s</p>) : null}
            </section>
          ) : null}
        </div>
        <SidebarFooter compact onProfile={() => navigate("/settings/account")} onSettings={() => navigate("/settings")} />
      </aside>

      <main className="qv-chat__main">
        <header className="qv-chat__title">
          <h1>{active ? title(active) : `New ${noun(panel)}`}</h1>
          <span className="qv-badge">{active ? providerLabel(active.provider) : nounTitle(panel)}</span>
          {running ? <span className="qv-status qv-status--running qv-chat__working"><span className="qv-status__dot" aria-hidden="true" />Working</span> : null}
        </header>
        <div role="log" aria-label="Conversation" className="qv-chat__messages">
          {active?.messages.map((m) => (
            <article key={m.id} className={`qv-chat-msg qv-chat-msg--${m.role}`}>
              <div className="qv-chat-msg__author">{m.role === "user" ? "You" : m.role === "error" ? "Notice" : providerLabel(active.provider)}</div>
              <div className="qv-chat-msg__text">{m.text}</div>
            </article>
          ))}
          {running && active ? <RunningStatus key={requests[active.id]} label={providerLabel(active.provider)} /> : null}
          <div ref={endRef} />
        </div>
        <div className="qv-chat__compose">
          {active?.archived ? (
            <p className="qv-chat__archived">
              This {noun(panel)} is archived.{" "}
              <button type="button" className="qv-link" onClick={() => store.getState().archive(active.id, false)}>Restore {noun(panel)}</button>
            </p>
          ) : null}
          {!active?.messages.length ? (
            <h2 className="qv-chat__prompt">{panel === "agent" ? "What should your agent work on?" : "What should we ship in your workspace?"}</h2>
          ) : null}
          <div className="qv-chat__folder">
            {active ? (
              <span className="qv-chat__path"><Icon name="folder" size={14} /> {active.folder}</span>
            ) : (
              <>
                <Button icon="folderOpen" onClick={() => void openFolder()}>{draftFolder ? lastName(draftFolder) : "Open a folder"}</Button>
                <select className="qv-input" aria-label="Choose existing workspace" value={draftWorkspace} onChange={(e) => {
                  const w = workspaces.find((x) => x.id === e.target.value);
                  if (!w) return;
                  setDraftWorkspace(w.id);
                  setDraftFolder(w.workingDirectory);
                  useWorkspaceStore.getState().switchWorkspace(w.id);
                }}>
                  <option value="">Choose workspace</option>
                  {pickable.map((w) => <option key={w.id} value={w.id}>{w.name}</option>)}
                </select>
              </>
            )}
          </div>
          {shownProvider === "grok" ? (
            <label className="qv-chat__model">
              <span className="qv-field__label">Grok model</span>{" "}
              <input className="qv-input qv-input--mono" placeholder="xai/grok-..." maxLength={120} value={active ? (active.model ?? "") : grokModel}
                readOnly={Boolean(active)} onChange={(e) => setGrokModel(e.target.value)} />
            </label>
          ) : null}
          <div className="qv-chat__box">
            <textarea className="qv-chat__input" aria-label="Message" placeholder="Ask a question or describe what you want to ship..." maxLength={20000}
              value={text} disabled={running || Boolean(active?.archived)} onChange={(e) => setText(e.target.value)}
              onKeyDown={onComposerKey}
              onCompositionStart={() => { composing.current = true; }}
              onCompositionEnd={() => { composing.current = false; }} />
            <div className="qv-chat__controls">
              {/* A disabled select takes no clicks: its wrapper does, and says why it is locked. */}
              <span className="qv-chat__provider" title={active ? providerLockedText(panel) : undefined}
                onClick={() => setProviderNote(Boolean(active))}>
                <select className="qv-input" aria-label="Chat provider" value={shownProvider} disabled={Boolean(active)}
                  onChange={(e) => setProvider(e.target.value as ChatProvider)}>
                  {CHAT_PROVIDERS.map((p) => <option key={p.id} value={p.id}>{p.label}</option>)}
                </select>
              </span>
              <span className="qv-chat__hint">Subscription account</span>
              <div role="group" aria-label="Permission mode" className="qv-segmented qv-chat__modes">
                {CHAT_MODES.map((m) => (
                  <button key={m.id} type="button" className="qv-segmented__option" aria-pressed={mode === m.id} disabled={running}
                    onClick={() => setMode(m.id)}>{m.label}</button>
                ))}
              </div>
              <span className="qv-chat__spacer" />
              {running ? (
                <Button icon="stop" onClick={() => void stop()}>Stop</Button>
              ) : (
                <Button variant="primary" icon="send" aria-label="Send message" disabled={sendDisabled} onClick={() => void send()}>Send</Button>
              )}
            </div>
          </div>
          <p role="alert" className="qv-alert-line qv-chat__error">{error}</p>
          {providerNote && active ? <p role="status" className="qv-chat__note">{providerLockedText(panel)}</p> : null}
          <p className="qv-chat__note">{folder ? "" : "Open a folder to get started. "}{modeNote}</p>
          <p className="qv-chat__note">
            Uses the selected CLI’s saved login and plan limits.{" "}
            <button type="button" className="qv-link" onClick={() => navigate("/settings/agents")}>Manage accounts</button>
          </p>
        </div>
      </main>
      {menu && menuItems ? <ActionsMenu menu={menu} items={menuItems} onClose={() => setMenu(null)} /> : null}
    </section>
  );
}
