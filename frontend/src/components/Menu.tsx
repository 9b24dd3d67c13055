import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { usePagePortal } from "./PagePortal";
import { placeNear, type Placement } from "./position";

export interface MenuItem {
  key: string;
  label: ReactNode;
  /** Accessible name when the visible label is not enough. */
  ariaLabel?: string;
  icon?: ReactNode;
  trailing?: ReactNode;
  disabled?: boolean;
  onSelect(): void;
}

export interface MenuProps {
  open: boolean;
  onClose(returnFocus: boolean): void;
  anchorRef: RefObject<HTMLElement | null>;
  label: string;
  heading?: ReactNode;
  items: MenuItem[];
  /** Why the disabled items cannot be chosen: shown under them and read with each of them. */
  disabledReason?: string;
}

/**
 * A menu anchored to its button: arrow keys move, Escape or Tab close and give the focus back,
 * and so does choosing an item, before the item acts.
 */
export function Menu({ open, onClose, anchorRef, label, heading, items, disabledReason }: MenuProps) {
  const portal = usePagePortal();
  const reasonId = useId();
  const list = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<Placement | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    if (!open || !anchorRef.current || !list.current) {
      setPos(null);
      return;
    }
    const rect = anchorRef.current.getBoundingClientRect();
    const box = list.current.getBoundingClientRect();
    setPos(placeNear(rect, { width: box.width, height: list.current.scrollHeight || box.height }, {
      gap: 4, margin: 8, preferRoomier: true, align: "start",
    }));
  }, [open, anchorRef]);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
    const outside = (e: Event) => {
      const t = e.target as Node | null;
      if (!t || list.current?.contains(t) || anchorRef.current?.contains(t)) return;
      onCloseRef.current(false);
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("focusin", outside, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("focusin", outside, true);
    };
  }, [open, anchorRef]);

  if (!open) return null;
  const reason = disabledReason && items.some((item) => item.disabled);

  const close = (returnFocus: boolean) => {
    onCloseRef.current(returnFocus);
    if (returnFocus) anchorRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const entries = Array.from(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    const at = entries.indexOf(document.activeElement as HTMLElement);
    const move = (i: number) => {
      e.preventDefault();
      entries[(i + entries.length) % entries.length]?.focus();
    };
    switch (e.key) {
      case "ArrowDown": return move(at + 1);
      case "ArrowUp": return move(at < 0 ? entries.length - 1 : at - 1);
      case "Home": return move(0);
      case "End": return move(entries.length - 1);
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        return close(true);
      case "Tab":
        e.preventDefault();
        return close(true);
    }
  };

  return portal(
    <div
      ref={list}
      role="menu"
      aria-label={label}
      className="qv-menu"
      data-side={pos?.side}
      style={{ top: pos?.top ?? -9999, left: pos?.left ?? -9999, maxHeight: pos?.maxHeight }}
      onKeyDown={onKeyDown}
    >
      {heading && <div className="qv-menu__heading" role="presentation">{heading}</div>}
      {items.map((item) => (
        <button
          key={item.key}
          type="button"
          role="menuitem"
          tabIndex={-1}
          aria-label={item.ariaLabel}
          aria-disabled={item.disabled || undefined}
          aria-describedby={item.disabled && reason ? reasonId : undefined}
          className="qv-menu__item"
          onClick={() => {
            if (item.disabled) return;
            // The focus goes back to the menu's button, in the part of the page the user is in (the
            // item goes with the menu); the chosen action may move it on.
            close(true);
            item.onSelect();
          }}
        >
          {item.icon && <span className="qv-menu__icon">{item.icon}</span>}
          <span className="qv-menu__label">{item.label}</span>
          {item.trailing && <span className="qv-menu__trailing">{item.trailing}</span>}
        </button>
      ))}
      {reason && <p id={reasonId} className="qv-menu__note" role="presentation">{disabledReason}</p>}
    </div>,
  );
}
