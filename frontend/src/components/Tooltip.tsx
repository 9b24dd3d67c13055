import {
  cloneElement, useCallback, useEffect, useId, useLayoutEffect, useRef, useState,
  type FocusEvent, type ReactElement, type ReactNode,
} from "react";
import { usePagePortal } from "./PagePortal";
import { placeNear, type Placement } from "./position";

const SHOW_DELAY_MS = 400;

type AnchorProps = {
  onPointerEnter?: (e: unknown) => void;
  onPointerDown?: (e: unknown) => void;
  onClick?: (e: unknown) => void;
  onPointerLeave?: (e: unknown) => void;
  onFocus?: (e: FocusEvent<HTMLElement>) => void;
  onBlur?: (e: unknown) => void;
  "aria-describedby"?: string;
};

export interface TooltipProps {
  content: ReactNode;
  children: ReactElement<AnchorProps>;
  placement?: "bottom" | "top";
  /** Point the anchor's description at the tooltip (default true). */
  describe?: boolean;
  disabled?: boolean;
}

/**
 * A hint shown 400 ms after the pointer enters, or at once on keyboard focus.
 * Using the anchor (a press or a click) closes it: the click may hide or move
 * the anchor, and no leave or blur would follow.
 */
export function Tooltip({ content, children, placement = "bottom", describe = true, disabled }: TooltipProps) {
  const portal = usePagePortal();
  const id = useId();
  const holder = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<Placement | null>(null);

  const anchor = () => holder.current?.firstElementChild as HTMLElement | null;
  const hide = useCallback(() => {
    window.clearTimeout(timer.current);
    setOpen(false);
    setPos(null);
  }, []);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && hide();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
    };
  }, [open, hide]);

  useLayoutEffect(() => {
    const a = anchor();
    if (!open || !a || !tip.current) return;
    const rect = a.getBoundingClientRect();
    const box = tip.current.getBoundingClientRect();
    let p = placeNear(rect, box, { gap: 6, margin: 8 });
    if (placement === "top") {
      const above = rect.top - 6 - 8;
      if (box.height <= above) p = { ...p, side: "top", top: rect.top - 6 - box.height };
    }
    setPos(p);
  }, [open, placement]);

  if (disabled || content === null || content === undefined || content === "") return children;

  const props = children.props;
  const anchorProps: AnchorProps = {
    onPointerEnter: (e) => {
      props.onPointerEnter?.(e);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setOpen(true), SHOW_DELAY_MS);
    },
    onPointerLeave: (e) => {
      props.onPointerLeave?.(e);
      hide();
    },
    onPointerDown: (e) => {
      props.onPointerDown?.(e);
      hide();
    },
    onClick: (e) => {
      props.onClick?.(e);
      hide();
    },
    onFocus: (e) => {
      props.onFocus?.(e);
      let visible = true;
      try {
        visible = e.currentTarget.matches(":focus-visible");
      } catch {
        // Engines without :focus-visible treat every focus as visible.
      }
      if (visible) setOpen(true);
    },
    onBlur: (e) => {
      props.onBlur?.(e);
      hide();
    },
  };
  if (describe) anchorProps["aria-describedby"] = [props["aria-describedby"], `${id}-tip`].filter(Boolean).join(" ");

  return (
    <>
      <span ref={holder} className="qv-tooltip-anchor">
        {cloneElement(children, anchorProps)}
      </span>
      {describe && (
        <span id={`${id}-tip`} hidden>
          {content}
        </span>
      )}
      {open &&
        portal(
          <div
            ref={tip}
            role="tooltip"
            className="qv-tooltip"
            data-side={pos?.side ?? placement}
            style={{ top: pos?.top ?? -9999, left: pos?.left ?? -9999 }}
          >
            {content}
          </div>,
        )}
    </>
  );
}
