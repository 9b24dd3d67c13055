import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { usePagePortal } from "../components/PagePortal";
import { menuPlacement, type FloatingMenuKind } from "./model";

export interface FloatingMenuProps {
  kind: FloatingMenuKind;
  at: { x: number; y: number };
  title: string;
  label: string;
  /** "menu" while it lists actions; "dialog" while it shows a form or a question. */
  role: "menu" | "dialog";
  /** While an operation runs, outside presses and Escape leave it open. */
  busy: boolean;
  onClose(): void;
  /** Changes whenever the view inside changes, so the first control takes the focus again. */
  view: string;
  children: ReactNode;
}

/** A menu opened at the pointer, kept inside the window; the first button takes the focus. */
export function FloatingMenu({ kind, at, title, label, role, busy, onClose, view, children }: FloatingMenuProps) {
  const portal = usePagePortal();
  const box = useRef<HTMLDivElement>(null);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const pos = menuPlacement(at, { width: window.innerWidth, height: window.innerHeight }, kind);

  useEffect(() => {
    box.current?.querySelector<HTMLElement>("input:not([disabled]), button:not([disabled])")?.focus();
  }, [view]);

  useEffect(() => {
    const outside = (e: Event) => {
      if (busyRef.current || box.current?.contains(e.target as Node)) return;
      onCloseRef.current();
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (!busyRef.current) onCloseRef.current();
      return;
    }
    if (role !== "menu" || !["ArrowDown", "ArrowUp", "Home", "End"].includes(e.key)) return;
    const items = Array.from(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])') ?? []);
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = { ArrowDown: at + 1, ArrowUp: at < 0 ? items.length - 1 : at - 1, Home: 0, End: items.length - 1 }[e.key] ?? 0;
    items[(next + items.length) % items.length].focus();
  };

  return portal(
    <div ref={box} role={role} aria-label={label} className="qv-floating-menu" data-kind={kind}
      style={{ left: pos.left, top: pos.top }} onKeyDown={onKeyDown}>
      <div className="qv-floating-menu__title" aria-hidden="true">{title}</div>
      {children}
    </div>,
  );
}

export function MenuAction({ children, onClick, disabled, danger, note }: {
  children: ReactNode; onClick(): void; disabled?: boolean; danger?: boolean; note?: string;
}) {
  const noteId = useId();
  return (
    <button type="button" role="menuitem" className={`qv-floating-menu__item${danger ? " qv-floating-menu__item--danger" : ""}`}
      disabled={disabled} onClick={onClick} aria-describedby={note ? noteId : undefined}>
      <span>{children}</span>
      {note && <small id={noteId} className="qv-floating-menu__note" aria-hidden="true">{note}</small>}
    </button>
  );
}
