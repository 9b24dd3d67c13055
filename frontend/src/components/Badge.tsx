import type { ReactNode } from "react";
import { Tooltip } from "./Tooltip";

export function Badge({ variant = "neutral", children }: { variant?: "neutral" | "alpha" | "soon"; children: ReactNode }) {
  return <span className={`qv-badge qv-badge--${variant}`}>{children}</span>;
}

export type StatusDotState = "idle" | "running" | "stopped" | "success" | "warning" | "accent" | "error";

export function StatusDot({ state, label, detail, showLabel = false }: {
  state: StatusDotState; label: string; detail?: string; showLabel?: boolean;
}) {
  return (
    <Tooltip content={detail ? `${label} · ${detail}` : label} describe={false}>
      <span className={`qv-status qv-status--${state}`} tabIndex={-1}>
        <span className="qv-status__dot" aria-hidden="true" />
        <span className={showLabel ? "qv-status__label" : "qv-visually-hidden"}>{label}</span>
      </span>
    </Tooltip>
  );
}

export function EmptyState({ icon, title, children }: { icon?: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="qv-empty">
      {icon && <div className="qv-empty__icon">{icon}</div>}
      <p className="qv-empty__title">{title}</p>
      {children && <p className="qv-empty__text">{children}</p>}
    </div>
  );
}
