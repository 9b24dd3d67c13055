// The QuorSpace page: a row of movable panels around the docks of the
// workspaces' terminal sessions. Docks of every workspace shown since the page
// mounted stay mounted, hidden, so their terminals keep running.
import { lazy, Suspense, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useNavigate, useParams } from "react-router";
import { desktopApi } from "../bridge/desktopBridge";
import { IconButton } from "../components/Button";
import { Tooltip } from "../components/Tooltip";
import { Icon } from "../components/Icon";
import type { EditorRequest } from "../files/CodeEditorPane";
import type { OpenAt } from "../files/FileSearch";
import { FilesPanel } from "../files/FilesPanel";
import { holdKeys } from "../files/keyHold";
import { QuickOpenDialog } from "../files/QuickOpenDialog";
import { SettingsOverlay } from "../settings/SettingsOverlay";
import { usePageActive } from "../components/keepAlive";
import { WorkspaceSidebar } from "../sidebar/WorkspaceSidebar";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useShortcut } from "../shortcuts/useShortcut";
import { useUiStore } from "../stores/uiStore";
import {
  activeSessionKey, sessionKeys, sessionSlots, storedSessionLayout, useWorkspaceStore, type Workspace,
} from "../stores/workspaceStore";
import { installBenchProbe } from "../terminal/benchProbe";
import { terminalExit } from "../terminal/terminalEvents";
import { evenGrid, layoutInUse } from "../workspace/dockLayout";
import { beginPointerDrag, inEdgeBand, useKeyboardDrag } from "../workspace/dragMove";
import { lastSegment, pickedFolder } from "../stores/folders";
import { fitPanels, pinsInForce, terminalNeeds, type Fit, type TerminalNeeds } from "../workspace/panelFit";
import { usePanelLayoutStore, type PanelId } from "../workspace/panelLayoutStore";
import { TerminalDock } from "../workspace/TerminalDock";
import "../workspace/workspace.css";

installBenchProbe();

// The editor and its grammars load in their own chunk when the editor first
// shows, so the terminals neither wait for them nor carry them while hidden.
const CodeEditorPane = lazy(() => import("../files/CodeEditorPane").then((m) => ({ default: m.CodeEditorPane })));

const setEditorDirty = (dirty: boolean) => useUiStore.getState().setEditorDirty(dirty);

export const PAGE_TEXTS = {
  limit: "Workspace limit reached.",
  pickFailed: "Could not choose a folder. Please try again.",
} as const;

const PANEL_TITLES: Record<PanelId, string> = {
  workspaces: "Workspaces",
  files: "Files",
  terminals: "Terminals",
  editor: "Editor",
};

/** The root of Files, Search and Quick open: the workspace folder, or the first slot's when it has none. */
export function workspaceRoot(ws: Workspace | undefined): string {
  if (!ws) return "";
  return ws.workingDirectory !== undefined && ws.workingDirectory !== null && ws.workingDirectory !== ""
    ? ws.workingDirectory
    : (ws.slots[0]?.workingDirectory ?? "");
}

/** The side panels in the order they give way to the terminals: the sidebar (shown from the start) first. */
const SIDE_PANELS = ["workspaces", "files"] as const;
type SidePanel = (typeof SIDE_PANELS)[number];
/** Side panel widths until they are measured: the sidebar's and the Files panel's first widths, with their borders. */
const FIRST_WIDTHS: Record<SidePanel, number> = { workspaces: 249, files: 261 };

/** What the dock of a workspace's shown session asks of the row (see `terminalNeeds`). */
function terminalsNeed(ws: Workspace | undefined, fontSize: number): TerminalNeeds {
  if (!ws) return terminalNeeds(null, fontSize);
  const key = activeSessionKey(ws);
  return terminalNeeds(layoutInUse(storedSessionLayout(ws, key), sessionSlots(ws, key).map((s) => s.id)), fontSize);
}

/** The tooltip of the cue that names a panel that gave way. */
export const GAVE_WAY_HINT = "Hidden to make room for the terminals. Click to show it again.";

/**
 * The widths of the page's row and of its side panels, as laid out: the row's
 * on every change, a side panel's while it shows (a hidden one keeps its last).
 */
function useRowWidths(row: RefObject<HTMLDivElement | null>) {
  const [rowWidth, setRowWidth] = useState(0);
  const [sides, setSides] = useState<Record<SidePanel, number>>(FIRST_WIDTHS);
  const observer = useRef<ResizeObserver | null>(null);
  const watched = useRef(new WeakSet<Element>());
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const el = entry.target as HTMLElement;
        const width = Math.round(el.getBoundingClientRect().width);
        const panel = el.dataset.panel as SidePanel | undefined;
        if (el === row.current) {
          // A page hidden behind another route has no width: it keeps the last one for when it shows again.
          if (width > 0) setRowWidth(width);
        } else if (panel && width > 0) {
          setSides((old) => (old[panel] === width ? old : { ...old, [panel]: width }));
        }
      }
    });
    observer.current = ro;
    return () => {
      ro.disconnect();
      observer.current = null;
      watched.current = new WeakSet();
    };
  }, [row]);
  // Panels come and go: every element of the row is watched from its first render on.
  useEffect(() => {
    const ro = observer.current;
    const el = row.current;
    if (!ro || !el) return;
    for (const target of [el, ...Array.from(el.querySelectorAll(SIDE_PANELS.map((p) => `[data-panel="${p}"]`).join(",")))]) {
      if (watched.current.has(target)) continue;
      watched.current.add(target);
      ro.observe(target);
    }
  });
  return { rowWidth, sides };
}

/**
 * Sets a slot's status from its terminal's exit: idle for 0, error otherwise.
 * A terminal the program's close ended is idle whatever its code (a hangup's
 * 129, an editor's own status, 137 after the grace): the back end marks it
 * stopped before it signals it, and the page marks the close before its first
 * kill, so its exit is known as the close's whenever it arrives. A program
 * that ended by itself is never marked stopped and keeps its error, during
 * the close too. Split-pane ids match no slot.
 */
export function applySlotExit(id: string, code: number | null, stopped = false): void {
  const store = useWorkspaceStore.getState();
  const ws = store.workspaces.find((w) => w.slots.some((s) => s.id === id));
  const endedByClose = stopped && useUiStore.getState().closing;
  if (ws) store.updateSlot(ws.id, id, { status: code === 0 || endedByClose ? "idle" : "error" });
}

export default function WorkspacePage() {
  const { id: routeId } = useParams();
  const navigate = useNavigate();
  const pageActive = usePageActive();
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const activeId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const active = workspaces.find((w) => w.id === activeId);
  const panels = usePanelLayoutStore((s) => s.panels);
  const locked = usePanelLayoutStore((s) => s.locked);
  const bindings = useInteractionSettingsStore((s) => s.bindings);
  const fontSize = useInteractionSettingsStore((s) => s.preferences.fontSize);
  const [showWorkspaces, setShowWorkspaces] = useState(true);
  const [showFiles, setShowFiles] = useState(false);
  const [showEditor, setShowEditor] = useState(false);
  // The editor is created the first time it shows, then kept (hidden) with its open files.
  const [editorCreated, setEditorCreated] = useState(false);
  if (showEditor && !editorCreated) setEditorCreated(true);
  const [quickOpen, setQuickOpen] = useState(false);
  const [openRequest, setOpenRequest] = useState<EditorRequest | null>(null);
  const [notice, setNotice] = useState("");
  // The settings page shown over the whole window, opened on this tab; null while closed.
  const [settingsTab, setSettingsTab] = useState<string | null>(null);
  const [dragTarget, setDragTarget] = useState<PanelId | null>(null);
  // The panel a drag would drop on; a ref, as a keyboard drag spans several renders.
  const dragTargetRef = useRef<PanelId | null>(null);
  const keyboardDrag = useKeyboardDrag();
  const visited = useRef<string[]>([]);
  const picking = useRef(false);
  const row = useRef<HTMLDivElement>(null);
  const root = workspaceRoot(active);
  // The panels the user asked to see, in the order asked (the last is held, the others give way before
  // it), each with the row's width at the time: a hold lasts, across workspace and session switches,
  // until the user hides the panel or the row gets narrower than that.
  const [pins, setPins] = useState<Partial<Record<PanelId, number>>>({});
  const widths = useRowWidths(row);
  const pinned = pinsInForce(pins, widths.rowWidth);
  const lapsed = Object.keys(pins).length !== pinned.length;
  useEffect(() => {
    if (lapsed) setPins((old) => Object.fromEntries(pinsInForce(old, widths.rowWidth).map((p) => [p, old[p]])));
  }, [lapsed, widths.rowWidth]);

  const present = (p: PanelId) =>
    p === "terminals" || p === "editor" || (p === "workspaces" && showWorkspaces) || (p === "files" && showFiles && root !== "");
  const fit: Fit = widths.rowWidth <= 0 ? { away: [], editor: null } : fitPanels({
    row: widths.rowWidth,
    sides: SIDE_PANELS.filter(present).map((id) => ({ id, width: widths.sides[id] })),
    pinned,
    editor: showEditor,
    terminals: terminalsNeed(active, fontSize),
  });
  const visible = (p: PanelId) => present(p) && (p !== "editor" || showEditor) && !fit.away.includes(p);
  const pin = (p: PanelId) => setPins((old) => {
    const next = { ...old };
    // The panel asked for last goes to the end: it is the one held.
    delete next[p];
    next[p] = widths.rowWidth;
    return next;
  });
  const unpin = (p: PanelId) => setPins((old) => {
    if (!(p in old)) return old;
    const next = { ...old };
    delete next[p];
    return next;
  });
  /** The buttons and keys that show and hide a side panel: one that gave way is shown, and stays. */
  const toggleSide = (p: SidePanel) => {
    const setShown = p === "workspaces" ? setShowWorkspaces : setShowFiles;
    if (visible(p)) {
      setShown(false);
      unpin(p);
    } else {
      setShown(true);
      pin(p);
    }
  };
  /** Shows the editor (one that gave way stays), or hides it. */
  const showEditorPanel = () => {
    if (visible("editor")) return;
    setShowEditor(true);
    pin("editor");
  };
  const hideEditorPanel = () => {
    setShowEditor(false);
    unpin("editor");
  };
  const toggleEditor = () => (visible("editor") ? hideEditorPanel() : showEditorPanel());

  useEffect(() => {
    if (!pageActive || !routeId) return;
    const { workspaces: list, activeWorkspaceId } = useWorkspaceStore.getState();
    if (routeId !== activeWorkspaceId && list.some((w) => w.id === routeId))
      useWorkspaceStore.getState().switchWorkspace(routeId);
  }, [routeId, pageActive]);

  useEffect(() => {
    if (pageActive && workspaces.length === 0) navigate("/", { replace: true });
  }, [pageActive, workspaces.length, navigate]);

  useEffect(() => terminalExit.onAny((id, code, stopped) => applySlotExit(id, code, stopped)), []);

  useShortcut("sidebar", () => toggleSide("workspaces"));
  useShortcut("editor", toggleEditor);
  useShortcut("quickOpen", () => {
    if (root !== "") setQuickOpen(true);
  });

  if (active && !visited.current.includes(active.id)) visited.current = [...visited.current, active.id];
  if (!active) return null;

  const addWorkspace = async () => {
    if (picking.current) return;
    picking.current = true;
    setNotice("");
    try {
      const folder = pickedFolder(await desktopApi()?.dialog.openDirectory());
      if (folder === "") return;
      const store = useWorkspaceStore.getState();
      let id = store.workspaces.find((w) => w.workingDirectory === folder)?.id ?? "";
      if (!id) {
        id = store.createWorkspace(lastSegment(folder) || folder, 0, folder);
        if (!id) {
          setNotice(PAGE_TEXTS.limit);
          return;
        }
      }
      store.archiveWorkspace(id, false);
      store.switchWorkspace(id);
      navigate(`/workspace/${id}`);
    } catch {
      setNotice(PAGE_TEXTS.pickFailed);
    } finally {
      picking.current = false;
    }
  };

  const openFile = (path: string, at: OpenAt = {}) => {
    // The editor may need a moment to show the file: the keys typed meanwhile wait for it.
    if (at.focus) holdKeys();
    setOpenRequest((r) => ({ path, seq: (r?.seq ?? 0) + 1, ...at }));
    showEditorPanel();
  };

  const arrangeGrid = () => {
    const key = activeSessionKey(active);
    const grid = evenGrid(sessionSlots(active, key).map((s) => s.id));
    if (grid) useWorkspaceStore.getState().setSessionLayout(active.id, key, grid);
  };

  const panelDrag = (dragged: PanelId) => {
    const target = (x: number, y: number): PanelId | null => {
      let best: PanelId | null = null;
      let bestD = Infinity;
      for (const el of Array.from(row.current?.querySelectorAll<HTMLElement>("[data-panel]") ?? [])) {
        const id = el.dataset.panel as PanelId;
        if (id === dragged || el.hidden) continue;
        const r = el.getBoundingClientRect();
        const d = Math.hypot(r.left + r.width / 2 - x, r.top + r.height / 2 - y);
        if (d < bestD) {
          bestD = d;
          best = id;
        }
      }
      return best;
    };
    const show = (t: PanelId | null) => {
      dragTargetRef.current = t;
      setDragTarget(t);
    };
    return {
      start() {},
      move(x: number, y: number) {
        show(target(x, y));
      },
      drop() {
        const current = dragTargetRef.current;
        show(null);
        if (current) usePanelLayoutStore.getState().movePanel(dragged, current);
      },
      cancel() {
        show(null);
      },
    };
  };
  const panelOrigin = (p: PanelId) => () => {
    const el = row.current?.querySelector<HTMLElement>(`[data-panel="${p}"]`);
    const r = el?.getBoundingClientRect();
    return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : { x: 0, y: 0 };
  };

  const panelBody = (p: PanelId): ReactNode => {
    switch (p) {
      case "workspaces":
        return (
          <div className="qv-workspaces-panel">
            <WorkspaceSidebar onNewWorkspace={() => void addWorkspace()} onSettings={() => setSettingsTab("appearance")}
              onProfile={() => setSettingsTab("account")} />
            {notice && <p className="qv-alert-line" role="alert">{notice}</p>}
          </div>
        );
      case "files":
        return (
          <FilesPanel key={root} root={root} selectedPath={openRequest?.path} onOpenFile={openFile}
            onQuickOpen={() => setQuickOpen(true)} />
        );
      case "editor":
        return !editorCreated ? null : (
          <Suspense fallback={null}>
            <CodeEditorPane request={openRequest} onCloseRequest={hideEditorPanel} onDirtyChange={setEditorDirty} />
          </Suspense>
        );
      case "terminals":
        return (
          <div className="qv-docks">
            {visited.current.map((wid) => {
              const ws = workspaces.find((w) => w.id === wid);
              if (!ws) return null;
              const shownKey = activeSessionKey(ws);
              return sessionKeys(ws).map((key) => (
                <TerminalDock key={`${wid}:${key}`} workspace={ws} sessionKey={key} shown={wid === active.id && key === shownKey} />
              ));
            })}
            {active.slots.length === 0 && <p className="qv-docks__empty">No terminals in this workspace.</p>}
          </div>
        );
    }
  };

  const headerActions = (p: PanelId): ReactNode =>
    p !== "terminals" ? null : (
      <>
        <IconButton icon="sidebar" label="Toggle workspace sidebar" size="sm" binding={bindings.sidebar}
          onClick={() => toggleSide("workspaces")} />
        <IconButton icon="folder" label="Files" size="sm" disabled={root === ""} onClick={() => toggleSide("files")} />
        <IconButton icon="code" label="Editor" size="sm" binding={bindings.editor} onClick={toggleEditor} />
        <span className="qv-titlebar__divider" aria-hidden="true" />
        <IconButton icon="grid" label="Arrange grid" tooltip="Arrange terminals in an even grid" size="sm"
          disabled={active.slots.length === 0} onClick={arrangeGrid} />
        <IconButton icon="search" label="Quick open file search" size="sm" binding={bindings.quickOpen}
          disabled={root === ""} onClick={() => setQuickOpen(true)} />
      </>
    );

  return (
    <div ref={row} className="qv-workspace-page">
      {panels.filter(present).map((p) => (
        <section
          key={p}
          data-panel={p}
          data-movable=""
          data-drop-target={dragTarget === p || undefined}
          className={`qv-panel qv-panel--${p}`}
          aria-label={PANEL_TITLES[p]}
          hidden={(p === "editor" && !showEditor) || fit.away.includes(p)}
          style={p === "editor" && fit.editor !== null ? { flexBasis: fit.editor } : undefined}
          onPointerDown={(e) => {
            if (locked || !inEdgeBand(e.currentTarget, e.target as Element, e.clientX, e.clientY)) return;
            beginPointerDrag(e, panelDrag(p));
          }}
        >
          {p !== "workspaces" && (
            <header className="qv-panel__header">
              <button type="button" className="qv-grip" aria-label={`Move ${PANEL_TITLES[p]} panel`} disabled={locked}
                title="Drag to move. Keyboard: Space, arrow keys, Space. Escape cancels."
                onPointerDown={(e) => {
                  if (locked) return;
                  e.stopPropagation();
                  beginPointerDrag(e, panelDrag(p));
                }}
                onKeyDown={locked ? undefined : keyboardDrag(p, panelOrigin(p), panelDrag(p))}>
                <Icon name="grip" size={14} />
              </button>
              <h2 className="qv-panel__title">{PANEL_TITLES[p]}</h2>
              {p === "terminals" && fit.away.length > 0 && (
                <span className="qv-gave-way">
                  {fit.away.map((q) => (
                    <Tooltip key={q} content={GAVE_WAY_HINT}>
                      <button type="button" className="qv-gave-way__panel" data-gave-way={q}
                        onClick={() => (q === "editor" ? showEditorPanel() : toggleSide(q as SidePanel))}>
                        <Icon name="eye" size={12} aria-hidden="true" />
                        <span>{`${PANEL_TITLES[q]} hidden`}</span>
                      </button>
                    </Tooltip>
                  ))}
                </span>
              )}
              <span className="qv-panel__actions">{headerActions(p)}</span>
            </header>
          )}
          {panelBody(p)}
        </section>
      ))}
      {quickOpen && root !== "" && (
        <QuickOpenDialog root={root} onOpenFile={(path) => openFile(path, { focus: true })} onClose={() => setQuickOpen(false)} />
      )}
      {settingsTab !== null && <SettingsOverlay tab={settingsTab} onClose={() => setSettingsTab(null)} />}
    </div>
  );
}

