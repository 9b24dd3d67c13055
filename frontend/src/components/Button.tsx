import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { Icon, type IconName } from "./Icon";
import { Tooltip } from "./Tooltip";
import { KeyChord } from "./KeyChord";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: IconName;
  children?: ReactNode;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "lg", icon, className, children, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={["qv-button", `qv-button--${variant}`, `qv-button--${size}`, className ?? ""].filter(Boolean).join(" ")}
      {...rest}
    >
      {icon && <Icon name={icon} size={size === "sm" ? 14 : 16} />}
      {children}
    </button>
  );
});

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  icon: IconName;
  label: string;
  binding?: string;
  /** Tooltip text when it differs from the label. */
  tooltip?: string;
  showTooltip?: boolean;
  size?: ButtonSize;
  iconSize?: number;
}

/** An icon with an accessible label; its tooltip shows the label and the key chord. */
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { icon, label, binding, tooltip, showTooltip = true, size = "md", iconSize, className, type = "button", ...rest },
  ref,
) {
  const button = (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      className={["qv-icon-button", `qv-icon-button--${size}`, className ?? ""].filter(Boolean).join(" ")}
      {...rest}
    >
      <Icon name={icon} size={iconSize ?? (size === "sm" ? 14 : 16)} />
    </button>
  );
  return (
    <Tooltip
      disabled={!showTooltip}
      describe={false}
      content={
        <span className="qv-tooltip__row">
          <span>{tooltip ?? label}</span>
          {binding ? <KeyChord binding={binding} /> : null}
        </span>
      }
    >
      {button}
    </Tooltip>
  );
});
