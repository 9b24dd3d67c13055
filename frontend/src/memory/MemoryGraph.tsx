// The note graph as a hand-drawn vector drawing: edges under nodes, each node
// a toggle button with its label pill; pan with the mouse, zoom with the
// wheel, and both with keys.
import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from "react";
import { clampScale, nodeLabel, nodeName, nodeRadius, viewAfterKey, type GraphLayout, type ViewTransform } from "./layout";
import type { NoteGraph } from "./notes";

export const GRAPH_NAME =
  "QuorMemory knowledge graph. Arrow keys pan, plus and minus zoom, zero resets. Tab to nodes, Enter to open.";

export interface MemoryGraphProps {
  graph: NoteGraph;
  layout: GraphLayout;
  /** The lower-cased search text; "" for no search. */
  query: string;
  selectedId: string | null;
  onSelect(id: string): void;
  view: ViewTransform;
  onView(view: ViewTransform): void;
}

export function matchesQuery(title: string, query: string): boolean {
  return query !== "" && title.toLowerCase().includes(query);
}

export function MemoryGraph({ graph, layout, query, selectedId, onSelect, view, onView }: MemoryGraphProps) {
  const svg = useRef<SVGSVGElement>(null);
  const pan = useRef<{ x: number; y: number; view: ViewTransform } | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const onViewRef = useRef(onView);
  onViewRef.current = onView;
  const { size, positions } = layout;
  const searching = query !== "";

  // A non-passive wheel listener, so the page itself does not scroll.
  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const v = viewRef.current;
      onViewRef.current({ ...v, scale: clampScale(v.scale + (e.deltaY < 0 ? 0.1 : -0.1)) });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const onKeyDown = (e: KeyboardEvent<SVGSVGElement>) => {
    if (e.target !== e.currentTarget) return;
    const next = viewAfterKey(view, e.key);
    if (!next) return;
    e.preventDefault();
    onView(next);
  };

  const onPointerDown = (e: PointerEvent<SVGSVGElement>) => {
    if (e.button !== 0 || (e.target as Element).closest("[data-node-id]")) return;
    pan.current = { x: e.clientX, y: e.clientY, view };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<SVGSVGElement>) => {
    const p = pan.current;
    if (!p) return;
    onView({ ...p.view, x: p.view.x + e.clientX - p.x, y: p.view.y + e.clientY - p.y });
  };
  const endPan = () => {
    pan.current = null;
  };

  const matched = new Set(graph.nodes.filter((n) => matchesQuery(n.title, query)).map((n) => n.id));

  return (
    <svg
      ref={svg}
      className="qv-memory-graph"
      viewBox={`-32 -8 ${size + 64} ${size + 40}`}
      preserveAspectRatio="xMidYMid meet"
      role="application"
      aria-label={GRAPH_NAME}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPan}
      onPointerCancel={endPan}
    >
      <g transform={`translate(${view.x} ${view.y}) scale(${view.scale})`}>
        <g className="qv-memory-graph__edges">
          {graph.edges.map((e) => {
            const a = positions[e.source];
            const b = positions[e.target];
            if (!a || !b) return null;
            const lit = searching && (matched.has(e.source) || matched.has(e.target));
            return (
              <line
                key={`${e.source}>${e.target}`}
                x1={a.x} y1={a.y} x2={b.x} y2={b.y}
                className={`qv-memory-edge${lit ? " qv-memory-edge--lit" : ""}`}
              />
            );
          })}
        </g>
        {graph.nodes.map((n) => {
          const at = positions[n.id];
          if (!at) return null;
          const r = nodeRadius(n.inDegree);
          const label = nodeLabel(n.title);
          const width = 6.6 * Array.from(label).length + 12;
          const selected = n.id === selectedId;
          const isMatch = matched.has(n.id);
          const classes = ["qv-memory-node"];
          if (n.orphan) classes.push("qv-memory-node--orphan");
          if (isMatch) classes.push("qv-memory-node--match");
          if (selected) classes.push("qv-memory-node--selected");
          return (
            <g
              key={n.id}
              data-node-id={n.id}
              className={classes.join(" ")}
              transform={`translate(${at.x} ${at.y})`}
              opacity={searching && !isMatch ? 0.18 : 1}
              role="button"
              aria-pressed={selected}
              aria-label={nodeName(n, selected)}
              tabIndex={0}
              onClick={() => onSelect(n.id)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  onSelect(n.id);
                }
              }}
            >
              <circle className="qv-memory-node__ring" r={r + 5} />
              <circle className="qv-memory-node__disc" r={r} />
              <g transform={`translate(0 ${r + 17})`}>
                <rect className="qv-memory-node__pill" x={-width / 2} y={-8.5} width={width} height={17} rx={8} />
                <text className="qv-memory-node__label" textAnchor="middle" dominantBaseline="central">{label}</text>
              </g>
            </g>
          );
        })}
      </g>
    </svg>
  );
}
