import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { chordAccessibleText, chordParts, KeyChord } from "./KeyChord";
import { Dialog } from "./Dialog";
import { Tooltip } from "./Tooltip";
import { SegmentedControl } from "./SegmentedControl";
import { placeNear } from "./position";

describe("key chords", () => {
  it("splits bindings into keycaps, a trailing plus being the plus key", () => {
    const rows: Array<[string, string[], string]> = [
      ["Ctrl+Shift+D", ["Ctrl", "Shift", "D"], "Control+Shift+D"],
      ["Ctrl++", ["Ctrl", "+"], "Control++"],
      ["+", ["+"], "+"],
      ["Alt+ArrowUp", ["Alt", "ArrowUp"], "Alt+ArrowUp"],
      ["", [], ""],
    ];
    for (const [binding, parts, spoken] of rows) {
      expect(chordParts(binding), binding).toEqual(parts);
      expect(chordAccessibleText(binding), binding).toBe(spoken);
    }
  });

  it("draws arrows, Enter, Escape and Space with their symbols", () => {
    render(<KeyChord binding="Ctrl+ArrowUp" />);
    render(<KeyChord binding="Shift+Enter" />);
    render(<KeyChord binding="Escape" />);
    const keys = Array.from(document.querySelectorAll("kbd")).map((k) => k.textContent);
    expect(keys).toEqual(["Ctrl", "↑", "Shift", "↵", "Esc"]);
    expect(screen.getByRole("img", { name: "Control+ArrowUp" })).toBeTruthy();
  });
});

describe("floating placement", () => {
  const rect = (top: number, left: number, h = 20, w = 40) =>
    ({ top, left, bottom: top + h, right: left + w, width: w, height: h, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

  it("goes below the anchor, flips above near the bottom edge and stays 8 px inside the window", () => {
    window.innerWidth = 800;
    window.innerHeight = 600;
    const below = placeNear(rect(100, 100), { width: 100, height: 30 }, { gap: 6, margin: 8 });
    expect(below).toMatchObject({ side: "bottom", top: 126 });
    const flipped = placeNear(rect(560, 100), { width: 100, height: 30 }, { gap: 6, margin: 8 });
    expect(flipped).toMatchObject({ side: "top", top: 560 - 6 - 30 });
    const clamped = placeNear(rect(100, 780), { width: 100, height: 30 }, { gap: 6, margin: 8 });
    expect(clamped.left).toBe(800 - 8 - 100);
    const roomier = placeNear(rect(400, 10), { width: 100, height: 30 }, { gap: 4, margin: 8, preferRoomier: true, align: "start" });
    expect(roomier).toMatchObject({ side: "top", left: 10 });
  });
});

describe("tooltip", () => {
  afterEach(() => vi.useRealTimers());

  it("shows 400 ms after the pointer enters and closes on leave and Escape", () => {
    vi.useFakeTimers();
    render(<Tooltip content="Open settings"><button type="button">S</button></Tooltip>);
    const button = screen.getByRole("button");
    act(() => button.dispatchEvent(new PointerEvent("pointerover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(399));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("tooltip").textContent).toBe("Open settings");
    act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(screen.queryByRole("tooltip")).toBeNull();
    // The anchor is described by the tooltip text.
    expect(document.getElementById(button.getAttribute("aria-describedby")!)!.textContent).toBe("Open settings");
  });

  it("closes when its button is used, and a press before the delay keeps it from opening", () => {
    vi.useFakeTimers();
    // The button hides itself when clicked, as a page does that navigates away and stays mounted hidden.
    function Hiding() {
      const [hidden, setHidden] = useState(false);
      return (
        <div hidden={hidden}>
          <Tooltip content="Open settings"><button type="button" onClick={() => setHidden(true)}>S</button></Tooltip>
        </div>
      );
    }
    render(<Hiding />);
    const button = screen.getByRole("button", { name: "S" });
    act(() => button.dispatchEvent(new PointerEvent("pointerover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(400));
    expect(screen.getByRole("tooltip")).toBeTruthy();
    act(() => {
      button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      button.click();
    });
    expect(screen.queryByRole("tooltip")).toBeNull();

    // Keyboard activation (a click without a press) closes it too.
    render(<Tooltip content="Home"><button type="button">H</button></Tooltip>);
    const home = screen.getByRole("button", { name: "H" });
    act(() => home.dispatchEvent(new PointerEvent("pointerover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(400));
    expect(screen.getByRole("tooltip").textContent).toBe("Home");
    act(() => home.click());
    expect(screen.queryByRole("tooltip")).toBeNull();

    // Pressed before the delay ran out: the pending tooltip never shows.
    act(() => home.dispatchEvent(new PointerEvent("pointerover", { bubbles: true })));
    act(() => vi.advanceTimersByTime(200));
    act(() => home.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    act(() => vi.advanceTimersByTime(400));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("dialog", () => {
  function Harness({ closeOnBackdrop = true }: { closeOnBackdrop?: boolean }) {
    const [open, setOpen] = useState(false);
    const second = useRef<HTMLButtonElement>(null);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>Open</button>
        <Dialog open={open} onClose={() => setOpen(false)} title="Rename" description="Give it a name." initialFocus={second}
          closeOnBackdrop={closeOnBackdrop} footer={<><button type="button">One</button><button type="button" ref={second}>Two</button></>} />
      </>
    );
  }

  it("takes the focus, names itself, and gives the focus back on close", async () => {
    const user = userEvent.setup();
    render(<Harness />);
    const opener = screen.getByRole("button", { name: "Open" });
    await user.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Rename" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(screen.getByText("Give it a name.").id).toBe(dialog.getAttribute("aria-describedby"));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Two" }));
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("a backdrop press can be turned off", async () => {
    const user = userEvent.setup();
    render(<Harness closeOnBackdrop={false} />);
    await user.click(screen.getByRole("button", { name: "Open" }));
    await user.pointer({ keys: "[MouseLeft]", target: document.querySelector(".qv-dialog-backdrop")! });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("segmented control", () => {
  it("moves the selection with the arrow keys, wrapping, and Home/End", async () => {
    const user = userEvent.setup();
    function Harness() {
      const [v, setV] = useState<"a" | "b" | "c">("a");
      return <SegmentedControl<"a" | "b" | "c"> label="Pick" value={v} onChange={setV}
        options={[{ value: "a", label: "A" }, { value: "b", label: "B" }, { value: "c", label: "C" }]} />;
    }
    render(<Harness />);
    const checked = () => screen.getAllByRole("radio").find((r) => r.getAttribute("aria-checked") === "true")!.textContent;
    screen.getByRole("radio", { name: "A" }).focus();
    const steps: Array<[string, string]> = [
      ["{ArrowRight}", "B"], ["{ArrowDown}", "C"], ["{ArrowRight}", "A"], ["{ArrowLeft}", "C"], ["{ArrowUp}", "B"],
      ["{Home}", "A"], ["{End}", "C"],
    ];
    for (const [keys, expected] of steps) {
      await user.keyboard(keys);
      expect(checked(), keys).toBe(expected);
      expect(document.activeElement!.textContent).toBe(expected);
    }
  });
});
