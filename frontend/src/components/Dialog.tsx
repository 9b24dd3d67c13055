import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { usePagePortal } from "./PagePortal";
import { IconButton } from "./Button";
import { focusableIn } from "./focus";

export interface DialogProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  /** Element that takes the focus on open; else the first focusable one. */
  initialFocus?: RefObject<HTMLElement | null>;
  /** Element that takes the focus back on close when it can; else the one focused before the dialog opened. */
  returnFocus?: RefObject<HTMLElement | null>;
  closeOnBackdrop?: boolean;
  role?: "dialog" | "alertdialog";
  closeLabel?: string;
  wide?: boolean;
  className?: string;
}

/** A modal over the page that keeps the focus while open and gives it back on close. */
export function Dialog({
  open, onClose, title, description, children, footer, initialFocus, returnFocus, closeOnBackdrop = true,
  role = "dialog", closeLabel = "Close", wide, className,
}: DialogProps) {
  const portal = usePagePortal();
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const target = initialFocus?.current ?? (panel.current ? focusableIn(panel.current)[0] : null);
    (target ?? panel.current)?.focus();
    const back = returnFocus;
    return () => {
      const wanted = back?.current;
      if (wanted && document.contains(wanted)) wanted.focus();
      // A hidden element cannot take it: then the one before.
      if (wanted && document.activeElement === wanted) return;
      if (previous && document.contains(previous)) previous.focus();
    };
    // Focus moves once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!open) return null;

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key !== "Tab" || !panel.current) return;
    const items = focusableIn(panel.current);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && (document.activeElement === first || !panel.current.contains(document.activeElement))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return portal(
    <div
      className="qv-dialog-backdrop"
      onPointerDown={(e) => {
        if (closeOnBackdrop && e.target === e.currentTarget) onCloseRef.current();
      }}
    >
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={description ? `${id}-desc` : undefined}
        tabIndex={-1}
        className={["qv-dialog", wide ? "qv-dialog--wide" : "", className ?? ""].filter(Boolean).join(" ")}
        onKeyDown={onKeyDown}
      >
        <header className="qv-dialog__header">
          <div>
            <h2 id={`${id}-title`} className="qv-dialog__title">{title}</h2>
            {description && <p id={`${id}-desc`} className="qv-dialog__description">{description}</p>}
          </div>
          <IconButton icon="close" label={closeLabel} onClick={() => onCloseRef.current()} showTooltip={false} size="sm" />
        </header>
        {children !== undefined && <div className="qv-dialog__body">{children}</div>}
        {footer && <footer className="qv-dialog__footer">{footer}</footer>}
      </div>
    </div>,
  );
}
