// The workspace sidebar: every workspace (folder) as a tree of its swarm and
// canvas sessions and its terminal session groups, with the workspace and
// session menus, the SSH dialog, the footer and the resizer.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { rejectionText } from "../bridge/desktopBridge";
import { StatusDot } from "../components/Badge";
import { IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { Menu } from "../components/Menu";
import { NewSessionDialog, type SetupProduct } from "../home/NewSessionDialog";
import { useCurrentSwarm } from "../stores/sources";
import { isSwarmExecuting } from "../home/status";
import { SshDialog } from "../terminal/SshDialog";
import { useProductSessionStore, type ProductSession } from "../stores/productSessionStore";
import {
  activeSessionKey, closeSlotTerminals, useWorkspaceStore, type Workspace,
} from "../stores/workspaceStore";
import { workspaceFolder } from "../stores/folders";
import { CLOSE_SESSION_FAILED, SessionMenu } from "./SessionMenu";
import { SidebarFooter } from "./SidebarFooter";
import { WorkspaceMenu } from "./WorkspaceMenu";
import {
  clampWidth, isCollapsed, listedWorkspaces, readWidth, sectionKey, SIDEBAR_WIDTH, terminalGroups, WIDTH_KEY,
  type SectionId, type TerminalGroup,
} from "./model";
import "./sidebar.css";

export const SIDEBAR_TEXTS = {
  swarmRunning: "Stop the current Swarm before switching to another Swarm session.",
  deleteSession: "Could not delete this session.",
  limit: "Workspace limit reached.",
} as const;

export interface WorkspaceSidebarProps {
  onNewWorkspace(): void;
  onSettings(): void;
  onProfile(): void;
}

/** The callbacks every page passes to its sidebar. */
export function useSidebarCallbacks(): WorkspaceSidebarProps {
  const navigate = useNavigate();
  return {
    onNewWorkspace: () => navigate("/workspaces/new"),
    onSettings: () => navigate("/settings"),
    onProfile: () => navigate("/settings/account"),
  };
}

const readStorage = (key: string): string | null => {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
};
const writeStorage = (key: string, value: string) => {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the choice holds for this session only.
  }
};

const KIND: Record<ProductSession["product"], { name: string; module: string; icon: "swarm" | "canvas"; path: string }> = {
  quorswarm: { name: "QuorSwarm", module: "swarm", icon: "swarm", path: "/quorswarm" },
  didevidido: { name: "DideVidido", module: "canvas", icon: "canvas", path: "/didevidido" },
};

type OpenMenu =
  | { kind: "workspace"; workspaceId: string; at: { x: number; y: number } }
  | { kind: "session"; workspaceId: string; group: TerminalGroup; at: { x: number; y: number } };

export function WorkspaceSidebar({ onNewWorkspace, onSettings, onProfile }: WorkspaceSidebarProps) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const activeId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const startErrors = useWorkspaceStore((s) => s.startErrors);
  const sessions = useProductSessionStore((s) => s.sessions);
  const activeSessions = useProductSessionStore((s) => s.active);
  const currentSwarm = useCurrentSwarm();
  const [width, setWidth] = useState(() => readWidth(readStorage(WIDTH_KEY)));
  const [collapsedSections, setCollapsedSections] = useState<Record<SectionId, boolean>>(() => ({
    pinned: isCollapsed(readStorage(sectionKey("pinned"))),
    folders: isCollapsed(readStorage(sectionKey("folders"))),
  }));
  const [collapsedRows, setCollapsedRows] = useState<Record<string, boolean>>({});
  const [showSystem, setShowSystem] = useState(false);
  const [error, setError] = useState("");
  const [addOpen, setAddOpen] = useState(false);
  const [sshOpen, setSshOpen] = useState(false);
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [newSession, setNewSession] = useState<{ workspaceId: string; product: SetupProduct } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const addRef = useRef<HTMLButtonElement>(null);
  const drag = useRef<{ x: number; width: number } | null>(null);

  useEffect(() => {
    const store = useProductSessionStore.getState();
    store.recoverCurrent("quorswarm");
    store.recoverCurrent("didevidido");
    store.migratePins();
  }, []);

  const { pinned, folders, systemCount } = listedWorkspaces(workspaces, showSystem);

  const changeWidth = (n: number) => {
    const w = clampWidth(n);
    setWidth(w);
    writeStorage(WIDTH_KEY, String(w));
  };

  const toggleSection = (id: SectionId) => {
    setCollapsedSections((s) => {
      const next = { ...s, [id]: !s[id] };
      writeStorage(sectionKey(id), next[id] ? "collapsed" : "expanded");
      return next;
    });
  };

  const openWorkspace = (ws: Workspace) => {
    useWorkspaceStore.getState().switchWorkspace(ws.id);
    navigate(`/workspace/${ws.id}`);
  };

  const openProductSession = (s: ProductSession, ws: Workspace) => {
    setError("");
    const store = useProductSessionStore.getState();
    if (s.product === "quorswarm" && store.active.quorswarm !== s.id && isSwarmExecuting(currentSwarm?.status)) {
      setError(SIDEBAR_TEXTS.swarmRunning);
      return;
    }
    store.activate(s.id);
    navigate(KIND[s.product].path, { state: { sessionId: s.id, workingDirectory: workspaceFolder(ws) } });
  };

  const deleteProductSession = async (s: ProductSession) => {
    const canvas = s.product === "didevidido" ? "Its terminals will close automatically. " : "";
    if (!window.confirm(`Delete session "${s.name}"?\n\n${canvas}The working folder and its files will be kept.`)) return;
    const path = KIND[s.product].path;
    const wasSelected = pathname === path && activeSessions[s.product] === s.id;
    setDeleting(s.id);
    setError("");
    try {
      await useProductSessionStore.getState().removeSession(s.id);
      if (wasSelected && !useProductSessionStore.getState().active[s.product]) navigate("/");
    } catch (err) {
      setError(rejectionText(err, SIDEBAR_TEXTS.deleteSession));
    } finally {
      setDeleting(null);
    }
  };

  const openGroup = (ws: Workspace, group: TerminalGroup) => {
    const store = useWorkspaceStore.getState();
    store.selectSession(ws.id, group.key);
    const onWorkspacePage = pathname === "/workspace" || pathname.startsWith("/workspace/");
    if (ws.id !== store.activeWorkspaceId || !onWorkspacePage) {
      store.switchWorkspace(ws.id);
      navigate(`/workspace/${ws.id}`);
      return;
    }
    const pane = document.getElementById(`slot-panel-${group.slots[0]?.id}`);
    (pane?.querySelector<HTMLElement>("textarea") ?? pane?.querySelector<HTMLElement>("button"))?.focus();
  };

  const closeGroup = async (ws: Workspace, group: TerminalGroup) => {
    setError("");
    try {
      await closeSlotTerminals(ws.id, group.slots.map((s) => s.id));
    } catch (err) {
      setError(rejectionText(err, CLOSE_SESSION_FAILED));
    }
  };

  const connectSsh = (command: string) => {
    setSshOpen(false);
    setError("");
    const store = useWorkspaceStore.getState();
    const id = store.createWorkspace("SSH workspace", 1, "", command);
    if (!id) {
      setError(SIDEBAR_TEXTS.limit);
      return;
    }
    store.switchWorkspace(id);
    navigate(`/workspace/${id}`);
  };

  const onResizeKey = (e: KeyboardEvent) => {
    const next: Record<string, number> = {
      ArrowLeft: width - SIDEBAR_WIDTH.step, ArrowRight: width + SIDEBAR_WIDTH.step,
      Home: SIDEBAR_WIDTH.min, End: SIDEBAR_WIDTH.max,
    };
    if (!(e.key in next)) return;
    e.preventDefault();
    changeWidth(next[e.key]);
  };
  const onResizeDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag.current = { x: e.clientX, width };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onResizeMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) changeWidth(drag.current.width + e.clientX - drag.current.x);
  };
  const onResizeUp = () => {
    drag.current = null;
  };

  const row = (ws: Workspace) => {
    const groups = terminalGroups(ws, startErrors);
    const own = sessions.filter((s) => s.workspaceId === ws.id);
    const count = groups.length + own.length;
    const expanded = !collapsedRows[ws.id];
    const onWorkspacePage = pathname === "/workspace" || pathname.startsWith("/workspace/");
    const openMenuAt = (e: MouseEvent) => {
      e.preventDefault();
      setMenu({ kind: "workspace", workspaceId: ws.id, at: { x: e.clientX, y: e.clientY } });
    };
    return (
      <li key={ws.id} className="qv-ws">
        <div className="qv-ws__line qv-sidebar-row" onContextMenu={openMenuAt}
          data-active={ws.id === activeId || undefined}>
          <button type="button" className="qv-ws__chevron" aria-expanded={expanded}
            aria-label={`${expanded ? "Collapse" : "Expand"} ${ws.name}`}
            onClick={() => setCollapsedRows((r) => ({ ...r, [ws.id]: expanded }))}>
            <Icon name={expanded ? "chevronDown" : "chevronRight"} size={12} />
          </button>
          <WorkspaceMain ws={ws} count={count} current={onWorkspacePage && ws.id === activeId}
            onClick={() => openWorkspace(ws)} />
          <span className="qv-sidebar-row__actions">
            <IconButton icon="pin" size="sm" label={`${ws.isPinned ? "Unpin" : "Pin"} ${ws.name}`}
              tooltip={ws.isPinned ? "Unpin" : "Pin"} aria-pressed={!!ws.isPinned}
              onClick={() => useWorkspaceStore.getState().toggleWorkspacePin(ws.id)} />
            <IconButton icon="plus" size="sm" label={`New session in ${ws.name}`} tooltip="New session"
              onClick={() => setNewSession({ workspaceId: ws.id, product: "quorspace" })} />
          </span>
        </div>
        {expanded && count > 0 && (
          <ul className="qv-ws__children">
            {own.map((s) => {
              const kind = KIND[s.product];
              const isActive = activeSessions[s.product] === s.id;
              const name = s.product === "quorswarm" && isActive && currentSwarm?.name ? currentSwarm.name : s.name;
              const running = s.product === "quorswarm" && isActive && isSwarmExecuting(currentSwarm?.status);
              const selected = pathname === kind.path && isActive;
              return (
                <li key={s.id} className="qv-sidebar-row qv-session-row" data-selected={selected || undefined}>
                  <button type="button" className="qv-session-row__main" title={`${kind.name} · ${ws.name}`}
                    aria-current={selected || undefined} aria-label={`${name}, ${kind.name}${running ? ", running" : ""}`}
                    onClick={() => openProductSession(s, ws)}>
                    <span className="qv-module-tile qv-module-tile--xs" data-module={kind.module}><Icon name={kind.icon} size={14} /></span>
                    <span className="qv-session-row__name">{name}</span>
                    <span className="qv-session-row__kind">{kind.name}</span>
                  </button>
                  <span className="qv-sidebar-row__actions">
                    <IconButton icon="trash" size="sm" label={`Delete ${kind.name} ${name}`} tooltip="Delete session"
                      disabled={deleting === s.id} onClick={() => void deleteProductSession(s)} />
                  </span>
                </li>
              );
            })}
            {groups.map((g) => {
              const selected = onWorkspacePage && ws.id === activeId && g.key === activeSessionKey(ws);
              return (
                <li key={g.key} className="qv-sidebar-row qv-session-row" data-selected={selected || undefined}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu({ kind: "session", workspaceId: ws.id, group: g, at: { x: e.clientX, y: e.clientY } });
                  }}>
                  <StatusDot state={g.state} label={g.label} detail={g.detail} />
                  <button type="button" className="qv-session-row__main" aria-current={selected || undefined}
                    onClick={() => openGroup(ws, g)}>
                    <Icon name="terminal" size={14} />
                    <span className="qv-session-row__name">{g.title}</span>
                    {g.slots.length > 1 && <span className="qv-count">{g.slots.length}</span>}
                  </button>
                  <span className="qv-sidebar-row__actions">
                    <IconButton icon="close" size="sm" label={`Close terminal session ${g.title}`} tooltip="Close session"
                      onClick={() => void closeGroup(ws, g)} />
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </li>
    );
  };

  const section = (id: SectionId, title: string, list: Workspace[], empty?: string) => {
    const collapsed = collapsedSections[id];
    return (
      <section className="qv-sidebar__section" aria-label={title}>
        <button type="button" className="qv-sidebar__section-header" aria-expanded={!collapsed} onClick={() => toggleSection(id)}>
          <Icon name={collapsed ? "chevronRight" : "chevronDown"} size={12} />
          <span>{title}</span>
          {collapsed && list.length > 0 && <span className="qv-count">{list.length}</span>}
        </button>
        <div hidden={collapsed} inert={collapsed || undefined}>
          {list.length === 0 && empty ? <p className="qv-sidebar__empty">{empty}</p> : <ul className="qv-ws-list">{list.map(row)}</ul>}
        </div>
      </section>
    );
  };

  const menuWorkspace = menu ? workspaces.find((w) => w.id === menu.workspaceId) : undefined;

  return (
    <aside className="qv-sidebar" style={{ width }} aria-label="Workspace sidebar">
      <header className="qv-sidebar__header">
        <h2 className="qv-sidebar__title">Workspaces</h2>
        <IconButton ref={addRef} icon="plus" size="sm" label="Add workspace or SSH connection" tooltip="Add workspace"
          aria-haspopup="menu" aria-expanded={addOpen} onClick={() => setAddOpen((v) => !v)} />
        <Menu open={addOpen} onClose={() => setAddOpen(false)} anchorRef={addRef} label="Add workspace" items={[
          { key: "add", label: "Add workspace", icon: <Icon name="folder" size={14} />, onSelect: onNewWorkspace },
          { key: "ssh", label: "Connect via SSH…", icon: <Icon name="globe" size={14} />, onSelect: () => setSshOpen(true) },
        ]} />
      </header>
      <div className="qv-sidebar__body">
        {error && <p className="qv-alert-line qv-sidebar__error" role="alert">{error}</p>}
        {section("pinned", "Pinned", pinned, "Pin a workspace to keep it here.")}
        {section("folders", "Folders", folders)}
        {systemCount > 0 && <SystemFolderToggle count={systemCount} shown={showSystem} onToggle={() => setShowSystem((v) => !v)} />}
      </div>
      <SidebarFooter onSettings={onSettings} onProfile={onProfile} />
      <div role="separator" aria-orientation="vertical" aria-label="Resize sidebar" tabIndex={0} className="qv-sidebar__resizer"
        aria-valuenow={width} aria-valuemin={SIDEBAR_WIDTH.min} aria-valuemax={SIDEBAR_WIDTH.max}
        onKeyDown={onResizeKey} onPointerDown={onResizeDown} onPointerMove={onResizeMove} onPointerUp={onResizeUp}
        onPointerCancel={onResizeUp} onDoubleClick={() => changeWidth(SIDEBAR_WIDTH.initial)} />
      {menu?.kind === "workspace" && menuWorkspace && (
        <WorkspaceMenu workspace={menuWorkspace} at={menu.at} onClose={() => setMenu(null)}
          onNewSession={() => setNewSession({ workspaceId: menuWorkspace.id, product: "quorspace" })} />
      )}
      {menu?.kind === "session" && menuWorkspace && (
        <SessionMenu workspaceId={menuWorkspace.id} group={menu.group} at={menu.at} onClose={() => setMenu(null)} />
      )}
      {sshOpen && <SshDialog open onCancel={() => setSshOpen(false)} onConnect={connectSsh} />}
      {newSession && (
        <NewSessionDialog workspaceId={newSession.workspaceId} initialProduct={newSession.product} onClose={() => setNewSession(null)} />
      )}
    </aside>
  );
}

function WorkspaceMain({ ws, count, current, onClick }: { ws: Workspace; count: number; current: boolean; onClick(): void }) {
  const id = useId();
  return (
    <button type="button" className="qv-ws__main" aria-current={current || undefined} title={workspaceFolder(ws) || ws.name}
      aria-describedby={count > 0 ? id : undefined} onClick={onClick}>
      <Icon name="folder" size={14} />
      <span className="qv-ws__name">{ws.name}</span>
      {count > 0 && (
        <>
          <span className="qv-count" aria-hidden="true">{count}</span>
          <span id={id} hidden>{`${count} ${count === 1 ? "session" : "sessions"}`}</span>
        </>
      )}
    </button>
  );
}

/** "2 system folders hidden · Show" / "Hide system folders". */
export function SystemFolderToggle({ count, shown, onToggle }: { count: number; shown: boolean; onToggle(): void }) {
  return (
    <button type="button" className="qv-system-toggle" aria-pressed={shown} onClick={onToggle}>
      {shown ? "Hide system folders" : `${count} system folder${count === 1 ? "" : "s"} hidden · Show`}
    </button>
  );
}
