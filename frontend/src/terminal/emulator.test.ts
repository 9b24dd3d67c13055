import { describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { skipEmptySelectionRedraws } from "./emulator";

type Range = [number, number] | undefined;

/** The widget's render service as far as the guard uses it: it keeps the last selection drawn. */
function widget() {
  const drawn: Array<[Range, Range]> = [];
  const service = {
    _selectionState: { start: undefined as Range, end: undefined as Range, columnSelectMode: false },
    handleSelectionChanged(start: Range, end: Range, columnSelectMode: boolean) {
      this._selectionState.start = start;
      this._selectionState.end = end;
      this._selectionState.columnSelectMode = columnSelectMode;
      drawn.push([start, end]);
    },
  };
  return { term: { _core: { _renderService: service } } as unknown as Terminal, service, drawn };
}

describe("skipEmptySelectionRedraws", () => {
  it("skips redraws from no selection to no selection and draws every real change", () => {
    const { term, service, drawn } = widget();
    expect(skipEmptySelectionRedraws(term)).toBe(true);
    // Scrolling output asks for a selection redraw after every scroll: nothing to draw.
    for (let i = 0; i < 3; i++) service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toEqual([]);
    // A selection appears, moves, and is cleared: each is drawn, the clearing too.
    service.handleSelectionChanged([0, 1], [5, 1], false);
    service.handleSelectionChanged([0, 1], [7, 2], false);
    service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toEqual([[[0, 1], [5, 1]], [[0, 1], [7, 2]], [undefined, undefined]]);
    // With nothing selected again, redraws are skipped again.
    service.handleSelectionChanged(undefined, undefined, false);
    expect(drawn).toHaveLength(3);
  });

  it("leaves a widget without those internals alone", () => {
    const handle = vi.fn();
    const other = { _core: { _renderService: { handleSelectionChanged: handle } } } as unknown as Terminal;
    expect(skipEmptySelectionRedraws(other)).toBe(false);
    expect(skipEmptySelectionRedraws({} as Terminal)).toBe(false);
    (other as unknown as { _core: { _renderService: { handleSelectionChanged: typeof handle } } })._core._renderService.handleSelectionChanged();
    expect(handle).toHaveBeenCalledTimes(1);
  });
});
