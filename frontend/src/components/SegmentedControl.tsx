import { useRef, type KeyboardEvent } from "react";

export interface SegmentOption<T extends string> {
  value: T;
  label: string;
}

/** A radio group drawn as segments; arrows move the selection with wrap-around. */
export function SegmentedControl<T extends string>({ label, options, value, onChange }: {
  label: string;
  options: ReadonlyArray<SegmentOption<T>>;
  value: T | undefined;
  onChange(value: T): void;
}) {
  const group = useRef<HTMLDivElement>(null);
  const index = options.findIndex((o) => o.value === value);

  const select = (i: number) => {
    const n = (i + options.length) % options.length;
    onChange(options[n].value);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[n]?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const at = Math.max(0, index);
    const keys: Record<string, number> = {
      ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: options.length - 1,
    };
    if (!(e.key in keys)) return;
    e.preventDefault();
    select(keys[e.key]);
  };

  return (
    <div ref={group} role="radiogroup" aria-label={label} className="qv-segmented" onKeyDown={onKeyDown}
      style={{ ["--qv-segment-count" as string]: options.length, ["--qv-segment-index" as string]: Math.max(0, index) }}>
      {index >= 0 && <span className="qv-segmented__indicator" aria-hidden="true" />}
      {options.map((o, i) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={i === index}
          tabIndex={i === index || (index < 0 && i === 0) ? 0 : -1}
          className="qv-segmented__option"
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
