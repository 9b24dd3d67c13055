const KEY_NAMES: Record<string, string> = {
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Enter: "↵",
  Escape: "Esc",
  " ": "Space",
};

/** Splits a binding text on "+"; a trailing "+" is the plus key itself. */
export function chordParts(binding: string): string[] {
  if (!binding) return [];
  if (binding === "+") return ["+"];
  const plusKey = binding.endsWith("++") || binding === "+";
  const body = plusKey ? binding.slice(0, -2) : binding;
  const parts = body.split("+").filter((p) => p !== "");
  if (plusKey) parts.push("+");
  return parts;
}

export const keyLabel = (part: string): string => KEY_NAMES[part] ?? part;

/** Words a screen reader reads for the binding ("Control+Shift+D"). */
export function chordAccessibleText(binding: string): string {
  return chordParts(binding)
    .map((p) => (p === "Ctrl" ? "Control" : p === " " ? "Space" : p))
    .join("+");
}

/** A binding shown as keycaps. */
export function KeyChord({ binding, className }: { binding: string; className?: string }) {
  const parts = chordParts(binding);
  if (parts.length === 0) return null;
  return (
    <span className={["qv-chord", className ?? ""].filter(Boolean).join(" ")} aria-label={chordAccessibleText(binding)} role="img">
      {parts.map((p, i) => (
        <kbd key={i} className="qv-chord__key" aria-hidden="true">
          {keyLabel(p)}
        </kbd>
      ))}
    </span>
  );
}
