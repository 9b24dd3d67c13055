import type { Terminal } from "@xterm/xterm";

export type WidgetState = Record<string, unknown>;

/** Writes `data` to `term` and waits until it is parsed. */
export const written = (term: Terminal, data: string) => new Promise<void>((done) => term.write(data, done));

/**
 * Everything the widget keeps of what it was fed: both buffers' lines (scrollback included) with
 * each cell's text, width and attributes and each line's wrap, both cursors, the scroll region, the
 * saved cursor, the modes and the tab stops; then, on the same widget, what a REP and a tab do next
 * (so a character the widget still repeats counts too).
 */
export async function widgetState(term: Terminal): Promise<WidgetState> {
  const core = (term as unknown as { _core: { buffer: Record<string, number> & { tabs: Record<number, boolean> } } })._core.buffer;
  const before = {
    active: term.buffer.active.type,
    region: [core.scrollTop, core.scrollBottom, core.x, core.y, core.savedX, core.savedY],
    tabs: Object.keys(core.tabs).filter((k) => core.tabs[Number(k)]).join(","),
    modes: { ...term.modes },
    buffers: [term.buffer.normal, term.buffer.alternate].map((buf) => {
      const lines: string[] = [];
      const cell = buf.getNullCell();
      for (let y = 0; y < buf.length; y++) {
        const line = buf.getLine(y);
        if (!line) continue;
        let cells = "";
        for (let x = 0; x < line.length; x++) {
          line.getCell(x, cell);
          cells += `${cell.getChars() || "."}${cell.getWidth()}${cell.getFgColorMode()}${cell.getFgColor()}`
            + `${cell.getBgColorMode()}${cell.getBgColor()}${+cell.isInverse()}${+cell.isBold()}${+cell.isUnderline()}${+cell.isItalic()}|`;
        }
        lines.push(`${line.isWrapped ? "w" : "-"}${cells}`);
      }
      return { length: buf.length, baseY: buf.baseY, viewportY: buf.viewportY, cursor: [buf.cursorX, buf.cursorY], lines };
    }),
  };
  await written(term, "\x1b[3b\x1b[I*");
  const buf = term.buffer.active;
  return { before, after: [buf.cursorX, buf.cursorY, buf.getLine(buf.baseY + buf.cursorY)?.translateToString()] };
}

/**
 * The state (see `widgetState`) of a real widget of `cols` x `rows` fed `writes` one after
 * another; `patch` is applied to the widget first, `inspect` sees it once everything is parsed,
 * `inspectLast` once the state is taken (with what it wrote to find what the widget does next).
 */
export async function stateAfter(
  writes: string[], cols: number, rows: number, patch?: (term: Terminal) => void, inspect?: (term: Terminal) => void | Promise<void>,
  inspectLast?: (term: Terminal) => void,
): Promise<WidgetState> {
  const { Terminal: RealTerminal } = await import("@xterm/xterm");
  const term: Terminal = new RealTerminal({ cols, rows, scrollback: 40, allowProposedApi: true });
  try {
    patch?.(term);
    for (const w of writes) await written(term, w);
    await inspect?.(term);
    const state = await widgetState(term);
    inspectLast?.(term);
    return state;
  } finally {
    term.dispose();
  }
}
