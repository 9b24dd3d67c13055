import { render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { flushSync } from "react-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CodeEditorPane } from "./CodeEditorPane";
import type { Disk } from "./editorModel";
import { dropHeldKeys, handKeysTo, holdingKeys, holdKeys, type HeldKey } from "./keyHold";

// jsdom measures no text; the editor only needs the calls to exist.
Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

/** A key press as the engine dispatches it: at the element that had the focus when the press came. */
function press(target: EventTarget, key: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key, code: key.length === 1 ? `Key${key.toUpperCase()}` : key, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
}

const keysOf = (got: (readonly HeldKey[])[]) => got.map((batch) => batch.map((k) => k.key).join(""));

afterEach(() => {
  dropHeldKeys();
  document.body.replaceChildren();
});

describe("keys held while a chosen file opens", () => {
  // When the hand-off runs for the press "b", already addressed to the holding field: the receiver gets
  // "a" (held before), then "b", each once and in that order, and nothing reaches the field itself.
  it.each(["during its dispatch, in a listener of the window that runs first", "after it"])(
    "a press addressed to the holding field reaches the receiver after the held ones: hand-off %s", async (when) => {
      // A module of its own, loaded after the earlier listener is in place, as the page's own listeners are:
      // that listener makes the page flush its pending work, the editor's hand-off among it.
      vi.resetModules();
      let handOff = () => undefined as unknown;
      const first = (e: KeyboardEvent) => when.startsWith("during") && e.key === "b" && handOff();
      window.addEventListener("keydown", first, true);
      const hold = await import("./keyHold");
      try {
        const receiver = document.body.appendChild(document.createElement("textarea"));
        const got: (readonly HeldKey[])[] = [];
        handOff = () => hold.handKeysTo(receiver, (keys) => got.push(keys));
        hold.holdKeys();
        const field = document.activeElement!;
        const reachedField = vi.fn();
        field.addEventListener("keydown", reachedField);
        press(field, "a");
        expect(press(field, "b").defaultPrevented).toBe(true);
        if (when === "after it") handOff();
        expect(reachedField).not.toHaveBeenCalled();
        expect(keysOf(got).join("")).toBe("ab");
        expect(document.activeElement).toBe(receiver);
        expect(field.isConnected).toBe(false);
        expect(hold.holdingKeys()).toBe(false);
        // Keys typed after the hand-off go to the receiver itself, untouched.
        expect(press(receiver, "c").defaultPrevented).toBe(false);
        expect(keysOf(got).join("")).toBe("ab");
      } finally {
        window.removeEventListener("keydown", first, true);
        hold.dropHeldKeys();
      }
    });

  it("keeps holding while the receiver cannot take the focus, and keeps the presses in order over several holds", () => {
    const got: (readonly HeldKey[])[] = [];
    holdKeys();
    const field = document.activeElement!;
    press(field, "Shift", { shiftKey: true });
    press(field, "Q", { shiftKey: true });
    press(field, "s", { ctrlKey: true });
    press(field, "x", { isComposing: true });
    // Not in the page yet: nothing can take the focus there.
    const receiver = document.createElement("textarea");
    expect(handKeysTo(receiver, (keys) => got.push(keys))).toBe(false);
    expect(holdingKeys()).toBe(true);
    expect(document.activeElement).toBe(field);
    // A second choice before the first file showed goes on with the same hold.
    holdKeys();
    expect(document.activeElement).toBe(field);
    press(field, "Enter");
    document.body.appendChild(receiver);
    const ready = vi.fn(() => expect(got).toEqual([]));
    expect(handKeysTo(receiver, (keys) => got.push(keys), { ready })).toBe(true);
    expect(ready).toHaveBeenCalledTimes(1);
    // The modifier alone and the press inside a composition are not kept; Ctrl+S is, as a shortcut.
    expect(got).toEqual([[
      { key: "Q", code: "KeyQ", ctrlKey: false, shiftKey: true, altKey: false, metaKey: false },
      { key: "s", code: "KeyS", ctrlKey: true, shiftKey: false, altKey: false, metaKey: false },
      { key: "Enter", code: "Enter", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false },
    ]]);
  });

  it("ends the hold when the user puts the focus elsewhere, and the keys typed there stay there", async () => {
    const got: (readonly HeldKey[])[] = [];
    holdKeys();
    const field = document.activeElement!;
    press(field, "a");
    const other = document.body.appendChild(document.createElement("input"));
    other.focus();
    await waitFor(() => expect(holdingKeys()).toBe(false));
    expect(field.isConnected).toBe(false);
    expect(press(other, "b").defaultPrevented).toBe(false);
    // A receiver that comes later gets the focus but none of the dropped presses.
    const receiver = document.body.appendChild(document.createElement("textarea"));
    expect(handKeysTo(receiver, (keys) => got.push(keys))).toBe(true);
    expect(got).toEqual([]);
    expect(document.activeElement).toBe(receiver);
  });
});

describe("the editor taking the keys held for the file it opens", () => {
  it("keeps a key addressed to the holding field while the editor's pending work runs during that key's dispatch", async () => {
    // The read answers when the test says; the stat at once.
    let answer = (_: string) => undefined as unknown;
    const disk: Disk = {
      read: () => new Promise((resolve) => (answer = (content) => resolve({ content }))),
      stat: async () => ({ mtime: 1, size: 4 }),
      write: async () => ({ ok: true }),
    };
    let bump = () => undefined as unknown;
    function Page() {
      const [, setN] = useState(0);
      bump = () => setN((n) => n + 1);
      return <CodeEditorPane request={{ path: "/r/a.txt", seq: 1, focus: true }} onCloseRequest={() => undefined} disk={disk} />;
    }
    // The engine's order: React's work scheduled in tasks of its own, as in the window, not inside act().
    const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    // A window listener whose state change makes the page render at once, flushing the work still pending.
    const flush = () => flushSync(() => bump());
    window.addEventListener("keydown", flush, true);
    try {
      holdKeys();
      const field = document.activeElement!;
      render(<Page />);
      press(field, "a");
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
      // Right after the render that shows the file's tab, before the editor's effects run: a key comes.
      const pressed = new Promise<void>((resolve) => {
        const seen = new MutationObserver(() => {
          if (!document.querySelector('[role=tab][aria-label="a.txt"]')) return;
          seen.disconnect();
          press(field, "b");
          resolve();
        });
        seen.observe(document.body, { childList: true, subtree: true });
      });
      answer("one\n");
      await pressed;
      const content = document.querySelector<HTMLElement>(".cm-content")!;
      const { EditorView } = await import("@codemirror/view");
      await waitFor(() => expect(EditorView.findFromDOM(content)!.state.doc.line(1).text).toBe("abone"));
      expect(document.activeElement).toBe(content);
      expect(screen.getByText("Col 3")).toBeTruthy();
    } finally {
      window.removeEventListener("keydown", flush, true);
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });
});
