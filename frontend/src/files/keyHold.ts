// Keys typed while a chosen file is on its way to the editor. The editor may
// still be loading its chunk and reading the file, so for a moment nothing
// that takes keys exists and they would land on the page body. Meanwhile a
// hidden text field holds the focus; every key press addressed to it is kept,
// in order, and handed to whoever takes the keys (the editor) together with
// the focus.
//
// The field takes no key itself: one capture listener on the window decides
// for every key press addressed to it. That matters at the hand-off. A key
// press is addressed when the engine starts dispatching it, and the hand-off
// can run in the middle of that dispatch (a listener of the window updates
// some state, and the page's renderer flushes its pending work, the editor's
// hand-off among it, before the press reaches its target). Such a press
// arrives addressed to a field that is no longer there; the listener then
// gives it to the receiver of that hand-off, after the keys it got before.

/** A key press as held: enough to apply it again as typed. */
export interface HeldKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** Takes key presses, in order: the held ones at the hand-off, then any late one addressed to the field. */
export type KeyReceiver = (keys: readonly HeldKey[]) => void;

/** Presses that are only modifiers: nothing to apply later. */
const MODIFIER_KEYS = new Set([
  "Shift", "Control", "Alt", "AltGraph", "Meta", "OS", "Super", "Hyper", "Fn", "CapsLock", "NumLock", "ScrollLock",
  "Dead", "Unidentified", "Process",
]);

/** The hold in progress: its field and the presses kept so far. */
let hold: { field: HTMLTextAreaElement; keys: HeldKey[] } | null = null;
/** Where presses still addressed to the field of the last hold go: the receiver it was handed to. */
let handedOff: { field: HTMLTextAreaElement; element: HTMLElement; receive: KeyReceiver } | null = null;

function heldKey(e: KeyboardEvent): HeldKey | null {
  if (e.isComposing || MODIFIER_KEYS.has(e.key)) return null;
  return { key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey };
}

function onKeyDown(e: KeyboardEvent): void {
  const target = e.target;
  if (hold && target === hold.field) {
    // Nothing is typed into the hidden field and nothing else acts on the press: it is kept instead.
    e.preventDefault();
    e.stopImmediatePropagation();
    const k = heldKey(e);
    if (k) hold.keys.push(k);
  } else if (handedOff && target === handedOff.field) {
    // Addressed before the hand-off that ran during its dispatch: it belongs to the receiver.
    const { element, receive } = handedOff;
    if (!element.isConnected) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const k = heldKey(e);
    if (k) receive([k]);
  }
}

if (typeof window !== "undefined") window.addEventListener("keydown", onKeyDown, true);

/** Ends the hold without a receiver; the field goes, and so do the presses kept. */
function endHold(): void {
  const h = hold;
  if (!h) return;
  hold = null;
  h.field.remove();
}

function onBlur(e: FocusEvent): void {
  const el = e.currentTarget;
  // The window losing the focus keeps the hold (the field has the focus again when the window does);
  // a click elsewhere ends it, and the keys go where the user put the focus from then on.
  setTimeout(() => {
    if (hold?.field === el && document.hasFocus() && document.activeElement !== el) endHold();
  }, 0);
}

/**
 * Starts holding the keys, or goes on holding them: from now on every key press is kept, in order,
 * until `handKeysTo` or `dropHeldKeys`. The hidden field takes the focus at once. `typedBefore` are
 * presses that belong to the hold but reached the page before it began (see `takeBackTypedSince`):
 * they go first.
 */
export function holdKeys(typedBefore: readonly HeldKey[] = []): void {
  if (hold?.field.isConnected) {
    hold.keys.unshift(...typedBefore);
    if (document.activeElement !== hold.field) hold.field.focus({ preventScroll: true });
    return;
  }
  const el = document.createElement("textarea");
  el.className = "qv-visually-hidden";
  el.tabIndex = -1;
  el.setAttribute("aria-label", "Opening file");
  el.addEventListener("beforeinput", (e) => e.preventDefault());
  el.addEventListener("blur", onBlur);
  document.body.appendChild(el);
  hold = { field: el, keys: [...typedBefore] };
  el.focus({ preventScroll: true });
}

/** True while keys are being held. */
export function holdingKeys(): boolean {
  return hold !== null;
}

/** How a receiver takes the focus (`focus`, by default the element's own), and what it does once it has it (`ready`). */
export interface HandOff {
  focus?(): void;
  ready?(): void;
}

/**
 * Gives the focus to `element` and ends the hold, in one step: `ready` runs once the element has the
 * focus, then `receive` gets the presses kept meanwhile, oldest first (none when nothing was held), and
 * later any press that was addressed to the field before it went. Returns false, and goes on holding,
 * when keys are held and the focus could not be put in the element (it is not shown yet).
 */
export function handKeysTo(element: HTMLElement, receive: KeyReceiver, { focus, ready }: HandOff = {}): boolean {
  const h = hold;
  // Out of the hold first: the field's blur on the way is the hand-off, not a click elsewhere.
  hold = null;
  if (!element.contains(document.activeElement)) {
    if (focus) focus();
    else element.focus({ preventScroll: true });
  }
  if (h && !element.contains(document.activeElement)) {
    hold = h;
    if (document.activeElement !== h.field) h.field.focus({ preventScroll: true });
    return false;
  }
  ready?.();
  if (!h) return true;
  handedOff = { field: h.field, element, receive };
  h.field.remove();
  receive(h.keys);
  return true;
}

/** Ends the hold and lets the presses kept go: they have nowhere to go (the file cannot be shown). */
export function dropHeldKeys(): void {
  endHold();
}

/** The text a held press types, or null for a named key (Enter, arrows) or a shortcut. */
export function typedText(k: HeldKey): string | null {
  if (k.ctrlKey || k.metaKey || k.altKey) return null;
  return [...k.key].length === 1 ? k.key : null;
}

/** A field's text after presses typed into it: the characters added, Backspace taking the last one off. */
export function typedInto(text: string, keys: readonly HeldKey[]): string {
  return keys.reduce((q, k) => {
    if (k.key === "Backspace" && !k.ctrlKey && !k.altKey && !k.metaKey) return q.slice(0, -1);
    return q + (typedText(k) ?? "");
  }, text);
}

/**
 * Hands the held keys back to a text field, as if typed into it (see `handKeysTo`): into what it shows,
 * so a key the field takes itself right after comes after them. `onText` gets each new text.
 */
export function handKeysToField(field: HTMLInputElement, onText: (text: string) => void): boolean {
  return handKeysTo(field, (keys) => {
    field.value = typedInto(field.value, keys);
    onText(field.value);
  });
}

/** A press typed into a text field: the press, the time the window gives it, and the field's text before it. */
export interface TypedPress {
  key: HeldKey;
  at: number;
  before: string;
}

/** Notes a press typed into `field` in `log`, which keeps the last few. */
export function notePress(log: TypedPress[], e: KeyboardEvent, field: HTMLInputElement): void {
  const key = heldKey(e);
  if (!key) return;
  log.push({ key, at: e.timeStamp, before: field.value });
  if (log.length > 32) log.splice(0, log.length - 32);
}

/**
 * The window can deliver a key press before a mouse press that came first, when the mouse press waits
 * behind a pointer motion the page has not answered yet: the key then lands in the field that had the
 * focus. Takes the plain characters typed into `field` at or after `at` (the mouse press's time) back
 * out of it, when they are still the end of its text, and gives them, oldest first; none when they
 * cannot be taken back. `onText` gets the field's text without them.
 */
export function takeBackTypedSince(log: TypedPress[], field: HTMLInputElement, at: number, onText: (text: string) => void): HeldKey[] {
  let from = log.length;
  while (from > 0 && log[from - 1].at >= at && typedText(log[from - 1].key) !== null) from--;
  const late = log.splice(from);
  log.length = 0;
  if (late.length === 0 || field.value !== typedInto(late[0].before, late.map((p) => p.key))) return [];
  field.value = late[0].before;
  onText(field.value);
  return late.map((p) => p.key);
}
