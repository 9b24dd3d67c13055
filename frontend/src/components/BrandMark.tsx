import { useId } from "react";

/** The product's gradient mark; `detailed` adds the inner orbit. */
export function BrandMark({ size = 18, detailed = false }: { size?: number; detailed?: boolean }) {
  const id = useId();
  return (
    <svg className="qv-brand-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={`${id}-g`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="var(--qv-brand-1, #eab308)" />
          <stop offset="0.5" stopColor="var(--qv-brand-2, #a855f7)" />
          <stop offset="1" stopColor="var(--qv-brand-3, #6366f1)" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="28" height="28" rx="8" fill={`url(#${id}-g)`} />
      <path d="M16 8a8 8 0 1 0 5.7 13.7L24 24" fill="none" stroke="#fff" strokeWidth="2.6" strokeLinecap="round" />
      {detailed && <circle cx="16" cy="16" r="3" fill="#fff" />}
    </svg>
  );
}
