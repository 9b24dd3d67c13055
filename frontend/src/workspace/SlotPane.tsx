// One slot of a dock: its header, menus and the split panes of its terminals.
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { Menu, type MenuItem } from "../components/Menu";
import { StatusDot } from "../components/Badge";
import { terminalBindings, useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useShortcut } from "../shortcuts/useShortcut";
import { MAX_SLOTS_PER_SESSION, slotLook, useWorkspaceStore, type TerminalSlot, type Workspace } from "../stores/workspaceStore";
import { focusTerminalView, TerminalView } from "../terminal/TerminalView";
import { lastSegment } from "../stores/folders";
import {
  clampSplitRatio, isSplit, removePane, rootNode, setRatio, splitPane, terminalIds, type SplitPaneTree,
} from "./splitTree";

export const NEW_PANE_ENTRIES: ReadonlyArray<{ title: string; command: string }> = [
  { title: "Terminal", command: "" },
  { title: "Claude Code", command: "claude" },
  { title: "Codex", command: "codex" },
  { title: "Gemini CLI", command: "gemini" },
  { title: "OpenCode", command: "opencode" },
];

/** Why the new-pane entries are disabled at the limit. */
export const PANE_LIMIT_TEXT = `A session holds at most ${MAX_SLOTS_PER_SESSION} panes. Close one to add another.`;

/** The title a pane shows: the trimmed title, else the folder's last segment, else "Terminal". */
export function paneTitle(slot: Pick<TerminalSlot, "title" | "workingDirectory">): string {
  return slot.title.trim() || lastSegment(slot.workingDirectory) || "Terminal";
}

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
interface Separator {
  splitId: string;
  direction: "horizontal" | "vertical";
  box: Box;
  at: number;
  ratio: number;
}

/** Every terminal's box and every separator of a split tree, in percent of the pane body. */
function treeBoxes(tree: SplitPaneTree) {
  const boxes = new Map<string, Box>();
  const separators: Separator[] = [];
  const walk = (node: SplitPaneTree, b: Box) => {
    if (node.type === "terminal") {
      boxes.set(node.id, b);
      return;
    }
    const r = clampSplitRatio(node.ratio);
    if (node.direction === "horizontal") {
      const w = b.width * r;
      separators.push({ splitId: node.id, direction: node.direction, box: b, at: b.left + w, ratio: r });
      walk(node.children[0], { ...b, width: w });
      walk(node.children[1], { ...b, left: b.left + w, width: b.width - w });
    } else {
      const h = b.height * r;
      separators.push({ splitId: node.id, direction: node.direction, box: b, at: b.top + h, ratio: r });
      walk(node.children[0], { ...b, height: h });
      walk(node.children[1], { ...b, top: b.top + h, height: b.height - h });
    }
  };
  walk(tree, { left: 0, top: 0, width: 100, height: 100 });
  return { boxes, separators };
}

function commandsOf(tree: SplitPaneTree): Map<string, string | undefined> {
  const out = new Map<string, string | undefined>();
  const walk = (n: SplitPaneTree) => (n.type === "terminal" ? out.set(n.id, n.command) : n.children.forEach(walk));
  walk(tree);
  return out;
}

export interface SlotPaneProps {
  workspace: Workspace;
  slot: TerminalSlot;
  sessionSlotCount: number;
  maximised: boolean;
  onToggleMaximise(): void;
  onEndMaximise(): void;
  /** Starts a pointer drag of the pane (grip or edge band). */
  onDragPointerDown?(e: ReactPointerEvent): void;
  onGripKeyDown?(e: ReactKeyboardEvent): void;
  dockHint?: string;
  locked: boolean;
  /**
   * The dock's active pane: the one that last held the focus or was clicked
   * (else the first). Pane shortcuts pressed outside every pane act on it.
   */
  active?: boolean;
  /** Called when the pane takes the focus or is clicked, on its title, frame or terminal. */
  onActivate?(): void;
}

export function SlotPane({
  workspace, slot, sessionSlotCount, maximised, onToggleMaximise, onEndMaximise,
  onDragPointerDown, onGripKeyDown, dockHint, locked, active = false, onActivate,
}: SlotPaneProps) {
  const [tree, setTree] = useState<SplitPaneTree>(() => rootNode(slot.id));
  const [focused, setFocused] = useState(slot.id);
  const [renaming, setRenaming] = useState(false);
  const [menu, setMenu] = useState<"actions" | "new" | null>(null);
  const [width, setWidth] = useState(Infinity);
  const pane = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const actionsButton = useRef<HTMLButtonElement>(null);
  const newButton = useRef<HTMLButtonElement>(null);
  const bindings = useInteractionSettingsStore((s) => s.bindings);
  // The chords that work from the pane's terminal (and, for these, outside it too).
  const paneKeys = terminalBindings(bindings);
  const title = paneTitle(slot);
  const startError = useWorkspaceStore((s) => s.startErrors[slot.id]);
  const look = slotLook(slot, startError);
  const treeRef = useRef(tree);
  treeRef.current = tree;
  const focusedRef = useRef(focused);
  focusedRef.current = focused;

  // Before the terminal's own effect: a start that fails at once is the one that shows.
  useLayoutEffect(() => {
    // Mounting starts the slot's terminal, so it runs whatever status was stored:
    // a slot saved as stopped (its shell was ended at the last close) runs again.
    const store = useWorkspaceStore.getState();
    store.setSlotStartError(workspace.id, slot.id, null);
    if (slot.status !== "running") store.updateSlot(workspace.id, slot.id, { status: "running" });
    // Only on the pane's first mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const el = pane.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth || Infinity));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const kill = async (id: string) => {
    try {
      await desktopApi()?.terminal.kill(id);
    } catch {
      // Already gone or the back end refused: the pane closes all the same.
    }
  };

  const split = (direction: "horizontal" | "vertical", at = focusedRef.current) => {
    const { tree: next, newId } = splitPane(treeRef.current, at, direction);
    setTree(next);
    setFocused(newId);
  };
  // After a split pane closes, the keys go to the pane's focused terminal, not to the page's body.
  const focusAfterClose = useRef(false);
  useEffect(() => {
    if (!focusAfterClose.current) return;
    focusAfterClose.current = false;
    focusTerminalView(focused);
  }, [tree, focused]);
  // A closed split pane's view unmounts, and that kills its terminal.
  const closeSplitPane = (id: string) => {
    if (id === slot.id) return;
    const next = removePane(treeRef.current, id);
    setTree(next);
    if (focusedRef.current === id) setFocused(slot.id);
    focusAfterClose.current = true;
  };
  const closeSplitPanes = () => {
    setTree(rootNode(slot.id));
    setFocused(slot.id);
  };
  const closePane = async () => {
    for (const id of terminalIds(treeRef.current)) await kill(id);
    setTree(rootNode(slot.id));
    useWorkspaceStore.getState().removeSlot(workspace.id, slot.id);
  };

  // Shortcuts act on the pane holding the focus; with the focus in no pane, on
  // the active pane of the dock that shows (a hidden dock's panes are not shown),
  // unless the focus is in a dialog over the page.
  const actsOnShortcut = () => {
    const el = pane.current;
    if (!el) return false;
    const focus = document.activeElement;
    if (el.contains(focus)) return true;
    if (focus?.closest('.qv-slot-pane, [role="dialog"], [role="alertdialog"], [aria-modal="true"]')) return false;
    return active && el.closest("[hidden]") === null;
  };
  useShortcut("splitRight", () => actsOnShortcut() && split("horizontal"));
  useShortcut("splitDown", () => actsOnShortcut() && split("vertical"));
  useShortcut("closePane", () => {
    if (!actsOnShortcut()) return;
    // A split pane closes alone; the slot's own terminal closes the whole slot.
    if (isSplit(treeRef.current) && focusedRef.current !== slot.id) closeSplitPane(focusedRef.current);
    else void closePane();
  });

  const addPane = (entry: { title: string; command: string }) => {
    useWorkspaceStore.getState().addSlot(workspace.id, {
      sessionId: slot.sessionId,
      title: entry.title,
      command: entry.command,
      workingDirectory: slot.workingDirectory,
    });
    onEndMaximise();
  };
  const atLimit = sessionSlotCount >= MAX_SLOTS_PER_SESSION;

  const actionItems: MenuItem[] = [
    { key: "max", label: maximised ? "Restore pane" : "Maximize pane", onSelect: onToggleMaximise },
    { key: "rename", label: "Rename pane", onSelect: () => setRenaming(true) },
    { key: "right", label: "Split Right", trailing: paneKeys.splitRight, onSelect: () => split("horizontal") },
    { key: "down", label: "Split Down", trailing: paneKeys.splitDown, onSelect: () => split("vertical") },
    ...(isSplit(tree) ? [{ key: "unsplit", label: "Close split panes", onSelect: closeSplitPanes }] : []),
    { key: "close", label: <span className="qv-menu__danger">Close Pane</span>, ariaLabel: "Close Pane",
      trailing: paneKeys.closePane, onSelect: () => void closePane() },
  ];
  const newItems: MenuItem[] = NEW_PANE_ENTRIES.map((e) => ({
    key: e.title, label: e.title, disabled: atLimit, onSelect: () => addPane(e),
  }));

  const { boxes, separators } = treeBoxes(tree);
  const commands = commandsOf(tree);
  const count = terminalIds(tree).length;

  const dragSeparator = (sep: Separator) => (e: ReactPointerEvent) => {
    e.preventDefault();
    const rect = body.current?.getBoundingClientRect();
    if (!rect) return;
    const onMove = (ev: PointerEvent) => {
      const b = sep.box;
      const ratio = sep.direction === "horizontal"
        ? ((ev.clientX - rect.left) / rect.width * 100 - b.left) / b.width
        : ((ev.clientY - rect.top) / rect.height * 100 - b.top) / b.height;
      setTree((t) => setRatio(t, sep.splitId, ratio));
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };
  const separatorKey = (sep: Separator) => (e: ReactKeyboardEvent) => {
    const keys = sep.direction === "horizontal" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
    const at = keys.indexOf(e.key);
    if (at < 0) return;
    e.preventDefault();
    setTree((t) => setRatio(t, sep.splitId, sep.ratio + (at === 0 ? -0.05 : 0.05)));
  };

  return (
    <section
      ref={pane}
      id={`slot-panel-${slot.id}`}
      className="qv-slot-pane"
      role="region"
      aria-label={`Terminal: ${title}`}
      data-movable=""
      data-active-pane={active || undefined}
      onPointerDown={(e) => {
        onActivate?.();
        if (!locked) onDragPointerDown?.(e);
      }}
      onFocus={() => onActivate?.()}
      onKeyDown={(e) => {
        if (e.key === "Escape" && maximised) onEndMaximise();
      }}
    >
      <header className="qv-slot-pane__header">
        <button type="button" className="qv-grip" aria-label={`Move ${title} pane`} disabled={locked}
          title="Drag to move. Keyboard: Space, arrow keys, Space. Escape cancels." onKeyDown={onGripKeyDown}>
          <Icon name="grip" size={14} />
        </button>
        <StatusDot state={look.state} label={look.label} detail={look.detail} showLabel />
        {width >= 240 && <Icon name="terminal" size={14} aria-hidden="true" />}
        {renaming ? (
          <RenameField initial={slot.title} onDone={(text) => {
            setRenaming(false);
            if (text !== null && text.trim() !== "")
              useWorkspaceStore.getState().updateSlot(workspace.id, slot.id, { title: text.trim() });
          }} />
        ) : (
          <span className="qv-slot-pane__title" onDoubleClick={() => setRenaming(true)}>{title}</span>
        )}
        {count > 1 && (
          <span className="qv-badge qv-badge--neutral">
            <span aria-hidden="true">{count}</span>
            <span className="qv-visually-hidden">{count} panes</span>
          </span>
        )}
        <span className="qv-slot-pane__actions">
          <IconButton ref={actionsButton} icon="moreVertical" label="Pane actions" size="sm"
            aria-haspopup="menu" aria-expanded={menu === "actions"} onClick={() => setMenu(menu === "actions" ? null : "actions")} />
          {width >= 200 && (
            <IconButton icon={maximised ? "minimize" : "maximize"} label={maximised ? "Restore pane" : "Maximize pane"}
              size="sm" onClick={onToggleMaximise} />
          )}
          <IconButton ref={newButton} icon="plus" label="New pane or agent" size="sm"
            aria-haspopup="menu" aria-expanded={menu === "new"} onClick={() => setMenu(menu === "new" ? null : "new")} />
          {width >= 200 && (
            <IconButton icon="close" label="Close terminal" size="sm" onClick={() => void closePane()} />
          )}
        </span>
      </header>
      <Menu open={menu === "actions"} onClose={() => setMenu(null)} anchorRef={actionsButton} label="Pane actions"
        heading={title} items={actionItems} />
      <Menu open={menu === "new"} onClose={() => setMenu(null)} anchorRef={newButton} label="New pane or agent"
        items={newItems} disabledReason={PANE_LIMIT_TEXT} />
      <div ref={body} className="qv-slot-pane__body">
        {[...boxes].map(([id, b]) => (
          <div key={id} className="qv-split-leaf" data-focused={id === focused || undefined}
            style={{ left: `${b.left}%`, top: `${b.top}%`, width: `${b.width}%`, height: `${b.height}%` }}>
            <div className="qv-split-tools">
              <IconButton icon="splitRight" label="Split pane horizontally" tooltip="Split right" size="sm"
                onClick={() => split("horizontal", id)} />
              <IconButton icon="splitDown" label="Split pane vertically" tooltip="Split down" size="sm"
                onClick={() => split("vertical", id)} />
              {id !== slot.id && (
                <IconButton icon="close" label="Close this split pane" size="sm" onClick={() => closeSplitPane(id)} />
              )}
            </div>
            <TerminalView
              id={id}
              command={commands.get(id) ?? (id === slot.id ? slot.command : undefined)}
              cwd={slot.workingDirectory}
              label={slot.title}
              workspaceId={workspace.id}
              onActivate={() => setFocused(id)}
              onStartError={id === slot.id
                ? (text) => useWorkspaceStore.getState().setSlotStartError(workspace.id, slot.id, text)
                : undefined}
            />
          </div>
        ))}
        {separators.map((sep) => (
          <div
            key={sep.splitId}
            role="separator"
            tabIndex={0}
            aria-orientation={sep.direction === "horizontal" ? "vertical" : "horizontal"}
            aria-label={`Resize ${sep.direction === "horizontal" ? "columns" : "rows"}`}
            aria-valuenow={Math.round(sep.ratio * 100)}
            aria-valuemin={15}
            aria-valuemax={85}
            className={`qv-split-separator qv-split-separator--${sep.direction}`}
            style={sep.direction === "horizontal"
              ? { left: `${sep.at}%`, top: `${sep.box.top}%`, height: `${sep.box.height}%` }
              : { top: `${sep.at}%`, left: `${sep.box.left}%`, width: `${sep.box.width}%` }}
            onPointerDown={dragSeparator(sep)}
            onKeyDown={separatorKey(sep)}
          />
        ))}
      </div>
      {dockHint && <div className="qv-dock-hint" aria-live="polite">{dockHint}</div>}
    </section>
  );
}

function RenameField({ initial, onDone }: { initial: string; onDone(text: string | null): void }) {
  const [text, setText] = useState(initial);
  const finished = useRef(false);
  const finish = (value: string | null) => {
    if (finished.current) return;
    finished.current = true;
    onDone(value);
  };
  return (
    <input
      className="qv-input qv-slot-pane__rename"
      aria-label="Rename terminal"
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(text)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(text);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
    />
  );
}
