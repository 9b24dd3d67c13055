// The dock of one QuorSpace session: its slot panes placed by the session's
// layout, docking by drag, and one maximised pane at a time.
import { useEffect, useRef, useState } from "react";
import { usePageActive } from "../components/keepAlive";
import { sessionSlots, storedSessionLayout, useWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { dockOnto, layoutInUse, layoutRects, nearestSide, type DockSide, type Rect } from "./dockLayout";
import { beginPointerDrag, inEdgeBand, useKeyboardDrag } from "./dragMove";
import { usePanelLayoutStore } from "./panelLayoutStore";
import { SlotPane } from "./SlotPane";
import { focusTerminalView } from "../terminal/TerminalView";

interface DropTarget {
  slotId: string;
  side: DockSide;
}

const rectOf = (el: Element): Rect => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
};

export function TerminalDock({ workspace, sessionKey, shown }: { workspace: Workspace; sessionKey: string; shown: boolean }) {
  const slots = sessionSlots(workspace, sessionKey);
  const ids = slots.map((s) => s.id);
  const layout = layoutInUse(storedSessionLayout(workspace, sessionKey), ids);
  const rects = layoutRects(layout);
  const [maximised, setMaximised] = useState<string | null>(null);
  const [target, setTarget] = useState<DropTarget | null>(null);
  const targetRef = useRef<DropTarget | null>(null);
  const dock = useRef<HTMLDivElement>(null);
  const keyboardDrag = useKeyboardDrag();
  const locked = usePanelLayoutStore((s) => s.locked);
  const maxId = maximised !== null && ids.includes(maximised) ? maximised : null;
  // The pane that last held the focus or was clicked; the first when that one is gone.
  const [lastActive, setLastActive] = useState<string | null>(null);
  const activeId = maxId ?? (lastActive !== null && ids.includes(lastActive) ? lastActive : ids[0]);
  const pageActive = usePageActive();
  const inView = shown && pageActive;

  // Escape with the focus nowhere (on the page's body, where a closed menu or a removed pane left
  // it) restores the maximised pane, as Escape inside it does.
  useEffect(() => {
    if (!inView || maxId === null) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (document.activeElement !== null && document.activeElement !== document.body) return;
      setMaximised(null);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [inView, maxId]);

  // A pane closed with the focus in it (its close key, its close button) leaves the focus on the
  // body: the keys go on to the dock's active pane, in the terminal it last used.
  const shownIds = useRef(ids);
  useEffect(() => {
    const before = shownIds.current;
    shownIds.current = ids;
    if (!inView || !before.some((id) => !ids.includes(id)) || activeId === undefined) return;
    if (document.activeElement !== null && document.activeElement !== document.body) return;
    const cell = Array.from(dock.current?.querySelectorAll("[data-slot-id]") ?? []).find((el) => el.getAttribute("data-slot-id") === activeId);
    const leaf = cell?.querySelector(".qv-split-leaf[data-focused] [data-terminal-id]");
    focusTerminalView(leaf?.getAttribute("data-terminal-id") ?? activeId);
  });

  const paneRects = (except: string) =>
    Array.from(dock.current?.querySelectorAll<HTMLElement>("[data-slot-id]") ?? [])
      .filter((el) => el.dataset.slotId !== except)
      .map((el) => ({ id: el.dataset.slotId!, rect: rectOf(el) }));

  const setDrop = (t: DropTarget | null) => {
    targetRef.current = t;
    setTarget(t);
  };
  const drop = (dragged: string) => {
    const t = targetRef.current;
    setDrop(null);
    if (!t || !layout || locked) return;
    useWorkspaceStore.getState().setSessionLayout(workspace.id, sessionKey, dockOnto(layout, dragged, t.slotId, t.side));
  };

  const pointerCallbacks = (dragged: string) => ({
    start() {},
    move(x: number, y: number) {
      const under = paneRects(dragged).find(({ rect: r }) => x >= r.left && x <= r.left + r.width && y >= r.top && y <= r.top + r.height);
      setDrop(under ? { slotId: under.id, side: nearestSide(under.rect, x, y) } : null);
    },
    drop: () => drop(dragged),
    cancel: () => setDrop(null),
  });
  const keyboardCallbacks = (dragged: string) => ({
    start() {},
    move(x: number, y: number) {
      // The dragged pane's moved top-left corner, offset by half of each candidate's size.
      const others = paneRects(dragged);
      let best = -1;
      let bestD = Infinity;
      others.forEach(({ rect: r }, i) => {
        const d = Math.hypot(x + r.width / 2 - (r.left + r.width / 2), y + r.height / 2 - (r.top + r.height / 2));
        if (d < bestD) {
          bestD = d;
          best = i;
        }
      });
      if (best < 0) return setDrop(null);
      const r = others[best].rect;
      setDrop({ slotId: others[best].id, side: nearestSide(r, x + r.width / 2, y + r.height / 2) });
    },
    drop: () => drop(dragged),
    cancel: () => setDrop(null),
  });

  return (
    <div ref={dock} className="qv-dock" hidden={!shown} data-session={sessionKey}>
      {slots.map((slot) => {
        const r = rects.get(slot.id);
        const isMax = maxId === slot.id;
        const hidden = maxId !== null && !isMax;
        const style = isMax || !r
          ? { left: "0%", top: "0%", width: "100%", height: "100%" }
          : { left: `${r.left}%`, top: `${r.top}%`, width: `${r.width}%`, height: `${r.height}%` };
        return (
          <div key={slot.id} className="qv-dock__cell" data-slot-id={slot.id} style={style} hidden={hidden}
            data-drop-target={target?.slotId === slot.id ? target.side : undefined}>
            <SlotPane
              workspace={workspace}
              slot={slot}
              sessionSlotCount={slots.length}
              maximised={isMax}
              locked={locked}
              active={activeId === slot.id}
              onActivate={() => setLastActive(slot.id)}
              onToggleMaximise={() => setMaximised(isMax ? null : slot.id)}
              onEndMaximise={() => setMaximised(null)}
              dockHint={target?.slotId === slot.id ? `Dock ${target.side}` : undefined}
              onDragPointerDown={(e) => {
                if (locked || slots.length < 2) return;
                const el = e.currentTarget as HTMLElement;
                const onGrip = !!(e.target as Element).closest(".qv-grip");
                if (!onGrip && !inEdgeBand(el, e.target as Element, e.clientX, e.clientY)) return;
                beginPointerDrag(e, pointerCallbacks(slot.id));
              }}
              onGripKeyDown={
                locked
                  ? undefined
                  : keyboardDrag(slot.id, () => {
                      const el = Array.from(dock.current?.querySelectorAll<HTMLElement>("[data-slot-id]") ?? [])
                        .find((c) => c.dataset.slotId === slot.id);
                      const rr = el ? rectOf(el) : { left: 0, top: 0, width: 0, height: 0 };
                      return { x: rr.left, y: rr.top };
                    }, keyboardCallbacks(slot.id))
              }
            />
          </div>
        );
      })}
    </div>
  );
}
