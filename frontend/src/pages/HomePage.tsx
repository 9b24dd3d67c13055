// The home page: one card per module with its live status, in a grid walked
// with the arrow keys, beside the workspace sidebar.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { Badge, StatusDot } from "../components/Badge";
import { BrandMark } from "../components/BrandMark";
import { Icon } from "../components/Icon";
import { KeyChord } from "../components/KeyChord";
import { terminalBindings, useInteractionSettingsStore, type ShortcutId } from "../shortcuts/shortcuts";
import { WorkspaceSidebar, useSidebarCallbacks } from "../sidebar/WorkspaceSidebar";
import { useUiStore } from "../stores/uiStore";
import { cardLayout, columnsForWidth, nearestCard, type CardSlot, type Direction } from "../home/layout";
import { MODULES, moduleById } from "../home/modules";
import type { ModuleStatus } from "../home/status";
import { useModuleStatuses } from "../home/useModuleStatuses";
import "../home/home.css";

/** The hints; a pane action (`inTerminal`) shows the chord that works from a terminal, which works outside one too. */
const HINTS: ReadonlyArray<{ id: ShortcutId; label: string; inTerminal?: boolean }> = [
  { id: "newTerminal", label: "New terminal" },
  { id: "splitRight", label: "Split right", inTerminal: true },
  { id: "sidebar", label: "Sidebar" },
  { id: "settings", label: "Settings" },
];

const ARROWS: Record<string, Direction> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" };

function TerminalDrawing() {
  return (
    <svg className="qv-card__drawing" viewBox="0 0 120 72" aria-hidden="true" focusable="false">
      <rect x="1" y="1" width="118" height="70" rx="6" fill="none" stroke="currentColor" strokeOpacity="0.4" />
      <line x1="1" y1="12" x2="119" y2="12" stroke="currentColor" strokeOpacity="0.4" />
      <line x1="60" y1="12" x2="60" y2="71" stroke="currentColor" strokeOpacity="0.4" />
      <line x1="60" y1="42" x2="119" y2="42" stroke="currentColor" strokeOpacity="0.4" />
      <path d="M8 22l5 3-5 3M16 28h10M67 22l5 3-5 3M75 28h8M67 52l5 3-5 3M75 58h12" fill="none" stroke="currentColor" strokeLinecap="round" />
    </svg>
  );
}

function Card({ slot, status, binding, focusable, onFocus, onKeyDown, onOpen, cardRef }: {
  slot: CardSlot;
  status?: ModuleStatus;
  binding: string;
  focusable: boolean;
  onFocus(): void;
  onKeyDown(e: KeyboardEvent<HTMLElement>): void;
  onOpen(): void;
  cardRef(el: HTMLElement | null): void;
}) {
  const m = moduleById(slot.id);
  const soon = slot.variant === "soon";
  return (
    <button ref={cardRef} type="button" className={`qv-card qv-card--${slot.variant}`} data-module={m.id} data-card={m.id}
      style={{ gridColumn: `span ${slot.span}` }} tabIndex={focusable ? 0 : -1} aria-disabled={soon || undefined}
      onFocus={onFocus} onKeyDown={onKeyDown} onClick={() => !soon && onOpen()}>
      <span className={`qv-module-tile qv-card__tile${soon ? " qv-card__tile--muted" : ""}`} data-module={m.id}>
        <Icon name={m.icon} size={slot.variant === "compact" || soon ? 14 : 20} />
      </span>
      <span className="qv-card__body">
        <span className="qv-card__name">
          {m.name}
          {m.stage === "alpha" && <Badge variant="alpha">Alpha</Badge>}
          {m.stage === "soon" && <Badge variant="soon">Soon</Badge>}
        </span>
        <span className="qv-card__description">{m.description}</span>
        {status && (
          <span className="qv-card__status">
            <StatusDot state={status.state} label={status.state === "running" ? "Running" : "Idle"} />
            <span>{status.text}</span>
          </span>
        )}
      </span>
      {slot.variant === "featured" && m.id === "space" && <TerminalDrawing />}
      {soon ? (
        <span className="qv-card__open">Coming soon</span>
      ) : (
        <span className="qv-card__open">Open <Icon name="arrowRight" size={14} />{binding && <KeyChord binding={binding} />}</span>
      )}
    </button>
  );
}

export default function HomePage() {
  const navigate = useNavigate();
  const callbacks = useSidebarCallbacks();
  const sidebarVisible = useUiStore((s) => s.landingSidebarVisible);
  const bindings = useInteractionSettingsStore((s) => s.bindings);
  const [columns, setColumns] = useState(() => columnsForWidth(window.innerWidth));
  const [focused, setFocused] = useState(0);
  const cardEls = useRef<Array<HTMLElement | null>>([]);
  const statuses = useModuleStatuses();
  const cards = cardLayout(MODULES, columns);

  useEffect(() => {
    // WebKit may send the resize event before the new width is readable:
    // read it again on the next frame, and follow the width breakpoints too.
    const update = () => setColumns(columnsForWidth(window.innerWidth));
    let frame = 0;
    const onResize = () => {
      update();
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(update);
    };
    const queries = typeof window.matchMedia === "function"
      ? ["(min-width: 900px)", "(min-width: 1200px)"].map((q) => window.matchMedia(q)) : [];
    window.addEventListener("resize", onResize);
    queries.forEach((q) => q.addEventListener?.("change", update));
    update();
    return () => {
      window.removeEventListener("resize", onResize);
      queries.forEach((q) => q.removeEventListener?.("change", update));
      cancelAnimationFrame(frame);
    };
  }, []);

  const moveTo = (i: number) => {
    if (i < 0 || i >= cards.length) return;
    setFocused(i);
    cardEls.current[i]?.focus();
  };

  const onKeyDown = (i: number) => (e: KeyboardEvent<HTMLElement>) => {
    if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      moveTo(e.key === "Home" ? 0 : cards.length - 1);
      return;
    }
    const dir = ARROWS[e.key];
    if (!dir) return;
    e.preventDefault();
    const boxes = cards.map((_, j) => cardEls.current[j]?.getBoundingClientRect() ?? new DOMRect());
    moveTo(nearestCard(boxes, i, dir));
  };

  const inTerminals = terminalBindings(bindings);
  const hints = HINTS.map((h) => ({ ...h, binding: h.inTerminal ? inTerminals[h.id] : bindings[h.id] })).filter((h) => h.binding);

  return (
    <div className="qv-page-with-sidebar" data-page="HomePage">
      {sidebarVisible && <WorkspaceSidebar {...callbacks} />}
      <main className="qv-home">
        <div className="qv-home__glow" aria-hidden="true" />
        <header className="qv-home__header">
          <BrandMark size={22} detailed />
          <h1 className="qv-home__title">Build the future.</h1>
          <p className="qv-home__subtitle">Choose how you want to work.</p>
        </header>
        <nav className="qv-home__grid" aria-label="Modules" data-columns={columns}>
          {cards.map((slot, i) => {
            const m = moduleById(slot.id);
            return (
              <Card key={slot.id} slot={slot} status={statuses[slot.id]} binding={m.shortcut ? bindings[m.shortcut] : ""}
                focusable={i === focused} onFocus={() => setFocused(i)} onKeyDown={onKeyDown(i)}
                onOpen={() => m.opens && navigate(m.opens)} cardRef={(el) => (cardEls.current[i] = el)} />
            );
          })}
        </nav>
        {hints.length > 0 && (
          <ul className="qv-home__hints" aria-label="Keyboard shortcuts">
            {hints.map((h) => (
              <li key={h.id}><KeyChord binding={h.binding} /> <span>{h.label}</span></li>
            ))}
          </ul>
        )}
      </main>
    </div>
  );
}
