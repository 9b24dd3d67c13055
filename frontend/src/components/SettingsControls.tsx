// The parts every settings tab is built from: cards, group headings, the row
// with its title, description and control, and the switch.
import { useId, type ReactNode } from "react";

export function SettingsCard({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={["qv-settings-card", className ?? ""].filter(Boolean).join(" ")}>{children}</div>;
}

export function SettingsGroupHeading({ children, id, action }: { children: ReactNode; id?: string; action?: ReactNode }) {
  return (
    <div className="qv-settings-group-heading">
      <h3 id={id}>{children}</h3>
      {action}
    </div>
  );
}

/** The ids a row hands to its control for its accessible name and description. */
export interface RowIds {
  labelId: string;
  descriptionId: string;
}

export function SettingsRow({ title, description, pending, children }: {
  title: ReactNode;
  description?: ReactNode;
  /** Saved, but not active yet: shows the "Soon" badge. */
  pending?: boolean;
  children?: ReactNode | ((ids: RowIds) => ReactNode);
}) {
  const labelId = useId();
  const descriptionId = useId();
  const control = typeof children === "function" ? children({ labelId, descriptionId }) : children;
  return (
    <div className="qv-settings-row">
      <div className="qv-settings-row__text">
        <h4 id={labelId} className="qv-settings-row__title">
          {title}
          {pending && <SoonBadge />}
        </h4>
        {description !== undefined && <p id={descriptionId} className="qv-settings-row__description">{description}</p>}
      </div>
      {control !== undefined && <div className="qv-settings-row__control">{control}</div>}
    </div>
  );
}

export function SoonBadge() {
  return (
    <span className="qv-badge qv-badge--soon" title="Saved, but not active yet">
      Soon<span className="qv-visually-hidden"> (not active yet)</span>
    </span>
  );
}

export function SettingsSwitch({ checked, disabled, onChange, labelId, descriptionId, label }: {
  checked: boolean;
  disabled?: boolean;
  onChange(next: boolean): void;
  labelId?: string;
  descriptionId?: string;
  /** An accessible name when no row labels the switch. */
  label?: string;
}) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="qv-settings-switch"
      checked={checked}
      aria-checked={checked}
      disabled={disabled}
      aria-labelledby={label ? undefined : labelId}
      aria-label={label}
      aria-describedby={descriptionId}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}
