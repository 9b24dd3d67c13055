// Keys typed while a chosen file is on its way to the editor. The editor may
// still be loading its chunk and reading the file, so for a moment nothing
// that takes keys exists and they would land on the page body. Meanwhile a
// hidden text field holds the focus and keeps every key press in order; the
// editor takes them once it has the focus and applies them as typed.

/** A key press as held: enough to apply it again as typed. */
export interface HeldKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** Presses that are only modifiers: nothing to apply later. */
const MODIFIER_KEYS = new Set([
  "Shift", "Control", "Alt", "AltGraph", "Meta", "OS", "Super", "Hyper", "Fn", "CapsLock", "NumLock", "ScrollLock",
  "Dead", "Unidentified", "Process",
]);

let catcher: HTMLTextAreaElement | null = null;
let held: HeldKey[] = [];

function onKeyDown(e: KeyboardEvent): void {
  // Nothing is typed into the hidden field; the press is kept instead.
  e.preventDefault();
  e.stopPropagation();
  if (e.isComposing || MODIFIER_KEYS.has(e.key)) return;
  held.push({ key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey });
}

function onBlur(e: FocusEvent): void {
  const el = e.currentTarget;
  // The window losing the focus keeps the hold (the field has the focus again when the window does);
  // a click elsewhere ends it, and the keys go where the user put the focus from then on.
  setTimeout(() => {
    if (catcher === el && document.hasFocus() && document.activeElement !== el) takeHeldKeys();
  }, 0);
}

/**
 * Starts holding the keys, or goes on holding them: from now on every key press is kept, in order,
 * until `takeHeldKeys`. The hidden field takes the focus at once.
 */
export function holdKeys(): void {
  if (catcher?.isConnected) {
    if (document.activeElement !== catcher) catcher.focus({ preventScroll: true });
    return;
  }
  held = [];
  const el = document.createElement("textarea");
  el.className = "qv-visually-hidden";
  el.tabIndex = -1;
  el.setAttribute("aria-label", "Opening file");
  el.addEventListener("keydown", onKeyDown);
  el.addEventListener("beforeinput", (e) => e.preventDefault());
  el.addEventListener("blur", onBlur);
  document.body.appendChild(el);
  catcher = el;
  el.focus({ preventScroll: true });
}

/** True while keys are being held. */
export function holdingKeys(): boolean {
  return catcher !== null;
}

/**
 * Ends the hold and gives the keys pressed meanwhile, oldest first; null when nothing was holding.
 * Whoever takes them should have taken the focus first, so no key falls between.
 */
export function takeHeldKeys(): HeldKey[] | null {
  const el = catcher;
  if (!el) return null;
  catcher = null;
  const keys = held;
  held = [];
  el.remove();
  return keys;
}

/** The text a held press types, or null for a named key (Enter, arrows) or a shortcut. */
export function typedText(k: HeldKey): string | null {
  if (k.ctrlKey || k.metaKey || k.altKey) return null;
  return [...k.key].length === 1 ? k.key : null;
}
