// The roster drawn as a map: tree or rings, zoom, pan, drag and keys.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type WheelEvent } from "react";
import { Button, IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import {
  clampZoom, fitTransform, layoutNodes, mapLabel, TREE_BOX_H, TREE_BOX_W, transformAttr, VIEW_H, VIEW_W, wheelZoom,
  type MapLayoutKind, type MapNode, type ViewTransform,
} from "./mapLayout";
import { AGENT_STATUS, roleInfo, roleLook, statusLabel, type SwarmAgentConfig } from "./swarmModel";

interface MapProps {
  agents: SwarmAgentConfig[];
  operatorMessage: string | null;
  onOpenTerminal: (agentId: string) => void;
}

type Offsets = Record<string, { dx: number; dy: number }>;

export function SwarmMap({ agents, operatorMessage, onOpenTerminal }: MapProps) {
  const [kind, setKind] = useState<MapLayoutKind>("tree");
  const [view, setView] = useState<ViewTransform>({ zoom: 100, panX: 0, panY: 0 });
  const [offsets, setOffsets] = useState<Offsets>({});
  const [selected, setSelected] = useState<string | null>(null);
  const [moveAll, setMoveAll] = useState(false);
  const svg = useRef<SVGSVGElement>(null);
  const drag = useRef<{ id: string | null; x: number; y: number; moved: boolean; start: ViewTransform; startOff: { dx: number; dy: number } } | null>(null);

  const idsKey = agents.map((a) => a.id).join("\n");
  const base = useMemo(
    () => layoutNodes(kind, agents.map((a) => ({ id: a.id, role: a.role }))),
    // Positions depend on the ids and roles only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [kind, idsKey, agents.map((a) => a.role).join(",")],
  );
  const nodes: MapNode[] = base.map((n) => ({ ...n, x: n.x + (offsets[n.id]?.dx ?? 0), y: n.y + (offsets[n.id]?.dy ?? 0) }));
  const byId = new Map(nodes.map((n) => [n.id, n]));

  const refit = () => {
    setOffsets({});
    setSelected(null);
    setView(fitTransform(base));
  };
  useEffect(refit, [kind, idsKey]); // eslint-disable-line react-hooks/exhaustive-deps

  /** A pointer position in view units. */
  const toView = (clientX: number, clientY: number) => {
    const r = svg.current?.getBoundingClientRect();
    if (!r || r.width === 0 || r.height === 0) return { x: clientX, y: clientY };
    return { x: ((clientX - r.left) / r.width) * VIEW_W, y: ((clientY - r.top) / r.height) * VIEW_H };
  };

  const onDown = (e: PointerEvent, id: string | null) => {
    e.stopPropagation();
    const p = toView(e.clientX, e.clientY);
    drag.current = { id: moveAll ? null : id, x: p.x, y: p.y, moved: false, start: view, startOff: id ? offsets[id] ?? { dx: 0, dy: 0 } : { dx: 0, dy: 0 } };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = toView(e.clientX, e.clientY);
    const dx = p.x - d.x;
    const dy = p.y - d.y;
    if (!d.moved && Math.hypot(dx, dy) < 4) return;
    d.moved = true;
    if (d.id) {
      const s = view.zoom / 100;
      const id = d.id;
      setOffsets((o) => ({ ...o, [id]: { dx: d.startOff.dx + dx / s, dy: d.startOff.dy + dy / s } }));
    } else {
      setView({ ...d.start, panX: d.start.panX + dx, panY: d.start.panY + dy });
    }
  };
  const onUp = (id: string | null) => {
    const d = drag.current;
    drag.current = null;
    if (d && !d.moved) setSelected(id);
  };
  const onWheel = (e: WheelEvent) => {
    const p = toView(e.clientX, e.clientY);
    setView((v) => wheelZoom(v, e.deltaY, p.x, p.y));
  };
  const onNodeKey = (e: KeyboardEvent, id: string) => {
    const step: Record<string, [number, number]> = { ArrowLeft: [-10, 0], ArrowRight: [10, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] };
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      setSelected(id);
    } else if (step[e.key]) {
      e.preventDefault();
      const [dx, dy] = step[e.key];
      if (moveAll) setView((v) => ({ ...v, panX: v.panX + dx, panY: v.panY + dy }));
      else setOffsets((o) => ({ ...o, [id]: { dx: (o[id]?.dx ?? 0) + dx, dy: (o[id]?.dy ?? 0) + dy } }));
    }
  };

  const coords = agents.filter((a) => a.role === "coordinator");
  const others = agents.filter((a) => a.role !== "coordinator");
  const chosen = agents.find((a) => a.id === selected);

  return (
    <section className="qv-swarm-map" aria-label="Swarm map">
      <div className="qv-swarm-map__bar">
        <div role="group" aria-label="Layout" className="qv-swarm-row">
          <Button size="sm" aria-pressed={kind === "tree"} icon="branch" onClick={() => setKind("tree")}>Tree</Button>
          <Button size="sm" aria-pressed={kind === "radial"} icon="target" onClick={() => setKind("radial")}>Radial</Button>
        </div>
        <Button size="sm" aria-pressed={moveAll} onClick={() => setMoveAll(!moveAll)}>Move all</Button>
        <IconButton icon="minus" size="sm" label="Zoom out" onClick={() => setView((v) => ({ ...v, zoom: clampZoom(v.zoom - 10) }))} />
        <span className="qv-swarm-muted" data-testid="swarm-map-zoom">{view.zoom}%</span>
        <IconButton icon="plus" size="sm" label="Zoom in" onClick={() => setView((v) => ({ ...v, zoom: clampZoom(v.zoom + 10) }))} />
        <IconButton icon="maximize" size="sm" label="Fit all agents" onClick={() => setView(fitTransform(nodes))} />
        <Button size="sm" icon="refresh" onClick={refit}>Reset layout</Button>
      </div>
      {operatorMessage && <p className="qv-swarm-map__operator"><strong>OPERATOR</strong> {operatorMessage}</p>}
      {agents.length === 0 ? (
        <div className="qv-empty"><p className="qv-empty__title">No agents in this swarm</p></div>
      ) : (
        <svg ref={svg} className="qv-swarm-map__svg" viewBox={`0 0 ${VIEW_W} ${VIEW_H}`} role="application" aria-label="Agents"
          onPointerDown={(e) => onDown(e, null)} onPointerMove={onMove} onPointerUp={() => onUp(null)} onWheel={onWheel}>
          <g transform={transformAttr(view)}>
            {coords.flatMap((c) => others.map((o) => {
              const a = byId.get(c.id)!;
              const b = byId.get(o.id)!;
              if (kind === "radial") return <line key={`${c.id}-${o.id}`} className="qv-swarm-map__link" x1={a.x} y1={a.y} x2={b.x} y2={b.y} />;
              const midY = (a.y + TREE_BOX_H / 2 + b.y - TREE_BOX_H / 2) / 2;
              return <path key={`${c.id}-${o.id}`} className="qv-swarm-map__link" fill="none"
                d={`M${a.x} ${a.y + TREE_BOX_H / 2} V${midY} H${b.x} V${b.y - TREE_BOX_H / 2}`} />;
            }))}
            {agents.map((agent) => {
              const n = byId.get(agent.id)!;
              const look = roleLook(agent.role);
              const st = AGENT_STATUS[agent.status];
              const title = `${agent.label} / ${agent.cliType} / ${statusLabel(agent.status)}`;
              return (
                <g key={agent.id} className={`qv-swarm-node${selected === agent.id ? " qv-swarm-node--selected" : ""}`}
                  transform={`translate(${n.x} ${n.y})`} tabIndex={0} role="button" aria-label={agent.label}
                  onPointerDown={(e) => onDown(e, agent.id)} onPointerUp={(e) => { e.stopPropagation(); onUp(agent.id); }}
                  onDoubleClick={() => onOpenTerminal(agent.id)} onKeyDown={(e) => onNodeKey(e, agent.id)}>
                  <title>{title}</title>
                  {kind === "tree" ? (
                    <rect className="qv-swarm-node__shape" x={-TREE_BOX_W / 2} y={-TREE_BOX_H / 2} width={TREE_BOX_W} height={TREE_BOX_H} rx={10} />
                  ) : (
                    <circle className="qv-swarm-node__shape" r={n.r + 12} />
                  )}
                  <g transform={kind === "tree" ? `translate(${-TREE_BOX_W / 2 + 10} -14)` : "translate(-14 -30)"}
                    style={{ color: `var(${look.colour})` }}>
                    <rect width={28} height={28} rx={6} className="qv-swarm-node__tile" />
                    <g transform="translate(6 6)"><Icon name={look.icon} size={16} /></g>
                  </g>
                  <text x={kind === "tree" ? -TREE_BOX_W / 2 + 46 : 0} y={kind === "tree" ? -2 : 14}
                    textAnchor={kind === "tree" ? "start" : "middle"} className="qv-swarm-node__label">{mapLabel(agent.label)}</text>
                  <circle cx={kind === "tree" ? -TREE_BOX_W / 2 + 50 : -20} cy={kind === "tree" ? 14 : 28} r={3}
                    className={`qv-swarm-node__dot qv-swarm-node__dot--${st?.indicator ?? "idle"}`} />
                  <text x={kind === "tree" ? -TREE_BOX_W / 2 + 58 : -12} y={kind === "tree" ? 18 : 32} className="qv-swarm-node__status">
                    {statusLabel(agent.status)}
                  </text>
                </g>
              );
            })}
          </g>
        </svg>
      )}
      {chosen && (
        <div className="qv-swarm-map__detail">
          <Icon name={roleLook(chosen.role).icon} size={16} />
          <strong>{chosen.label}</strong>
          <span className={`qv-status qv-status--${AGENT_STATUS[chosen.status]?.indicator ?? "idle"}`}>
            <span className="qv-status__dot" aria-hidden="true" />
            <span className="qv-status__label">{statusLabel(chosen.status)}</span>
          </span>
          <span className="qv-swarm-muted">{chosen.cliType}</span>
          <span className="qv-swarm-muted">{roleInfo(chosen.role)?.label}</span>
          <Button size="sm" aria-label={`Open terminal for ${chosen.label}`} onClick={() => onOpenTerminal(chosen.id)}>Open terminal</Button>
          <IconButton icon="close" size="sm" label="Close agent details" onClick={() => setSelected(null)} />
        </div>
      )}
      <p className="qv-swarm-muted qv-swarm-map__hint">Drag agents to arrange · Drag the background to pan · Scroll to zoom</p>
    </section>
  );
}
