// One terminal pane on the canvas: a title bar to drag, eight handles to
// resize, minimise and close buttons, and the terminal itself.
import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { TerminalView } from "../terminal/TerminalView";
import { CANVAS, useCanvasStore, type AgentBinding, type CanvasTerminal } from "./canvasStore";
import { HANDLES, moveBox, resizeBox, type Box, type Handle } from "./geometry";

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1],
};

/** Follows the pointer from a press until release, reporting the movement from the start. */
function track(e: PointerEvent, onMove: (dx: number, dy: number) => void) {
  const sx = e.clientX;
  const sy = e.clientY;
  const move = (ev: globalThis.PointerEvent) => onMove(ev.clientX - sx, ev.clientY - sy);
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    window.removeEventListener("pointercancel", up);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
  window.addEventListener("pointercancel", up);
}

export function CanvasPane({ terminal, binding, minimized }: {
  terminal: CanvasTerminal;
  binding?: AgentBinding;
  minimized: boolean;
}) {
  const store = useCanvasStore.getState;
  const { id, title } = terminal;
  const latest = useRef(terminal);
  latest.current = terminal;

  const onBarPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || (e.target as Element).closest("button")) return;
    e.preventDefault();
    const start = { x: terminal.x, y: terminal.y };
    track(e, (dx, dy) => {
      const p = moveBox(start, dx, dy);
      store().updatePosition(id, p.x, p.y);
    });
  };

  const onHandlePointerDown = (handle: Handle) => (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const start: Box = { x: terminal.x, y: terminal.y, width: terminal.width, height: terminal.height };
    track(e, (dx, dy) => {
      const b = resizeBox(start, handle, dx, dy);
      store().updatePosition(id, b.x, b.y);
      store().updateSize(id, b.width, b.height);
    });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    const dir = ARROWS[e.key];
    if (!e.altKey || !dir) return;
    e.preventDefault();
    const t = latest.current;
    store().updatePosition(id, t.x + dir[0] * CANVAS.keyStep, t.y + dir[1] * CANVAS.keyStep);
  };

  return (
    <section
      role="region"
      aria-label={title}
      tabIndex={0}
      className={`qv-canvas-pane${minimized ? " qv-canvas-pane--minimized" : ""}`}
      data-canvas-terminal={id}
      style={{
        left: terminal.x,
        top: terminal.y,
        width: terminal.width,
        height: minimized ? CANVAS.minimizedHeight : terminal.height,
        zIndex: terminal.zIndex,
      }}
      // Any press on the pane, a move or a resize among them, brings it to the front.
      onPointerDownCapture={() => store().bringToFront(id)}
      onKeyDown={onKeyDown}
    >
      <div className="qv-canvas-pane__bar" onPointerDown={onBarPointerDown} onDoubleClick={() => store().toggleMinimize(id)}>
        <span
          className={`qv-canvas-pane__dot qv-canvas-pane__dot--${binding ? "agent" : "shell"}`}
          role="img"
          aria-label={binding ? "Agent session" : "Shell session"}
          title={binding ? "Agent session" : "Shell session"}
        />
        <Icon name="terminal" size={14} />
        <span className="qv-canvas-pane__title">{title}</span>
        {binding && (
          <span className="qv-canvas-pane__agent" aria-label={`Running ${binding.agentId}`}>{binding.agentId.toUpperCase()}</span>
        )}
        <span className="qv-canvas-pane__buttons">
          <IconButton icon={minimized ? "maximize" : "minimize"} size="sm" label={`${minimized ? "Restore" : "Minimize"} ${title}`}
            tooltip={minimized ? "Restore" : "Minimize"} onClick={() => store().toggleMinimize(id)} />
          <IconButton icon="close" size="sm" label={`Close ${title}`} tooltip="Close" onClick={() => store().removeTerminal(id)} />
        </span>
      </div>
      {!minimized && (
        <>
          <div className="qv-canvas-pane__body">
            <TerminalView id={id} cwd={terminal.cwd} command={terminal.command} label={title} />
          </div>
          {HANDLES.map((h) => (
            <div key={h} className={`qv-canvas-pane__handle qv-canvas-pane__handle--${h}`} data-handle={h}
              aria-hidden="true" onPointerDown={onHandlePointerDown(h)} />
          ))}
        </>
      )}
    </section>
  );
}
