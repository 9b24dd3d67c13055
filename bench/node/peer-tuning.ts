// What the window's terminal view does to its emulator and its output, for the
// tuned variants of the peer page (peer-page.html, ?emulator=1): built by
// bench/terminal_peer.bench.mjs from the front end's own sources into one
// script that uses the page's @xterm/xterm (window.Terminal). The page makes
// its terminal as the view does (`createEmulator`: the widget's bounds, the
// page's time share, the drawing's charge), draws it in bands while much of
// its output waits, and writes its output as the view does (in the page's
// pieces, through the time share, counts cut in the terminal's turn).
import { createEmulator, FLOOD_BACKLOG, limitFloodRedraws } from "../../frontend/src/terminal/emulator";
import { CountLimiter, PieceSizes, writeInPieces } from "../../frontend/src/terminal/flowControl";

export interface ViewTuning {
  createEmulator: typeof createEmulator;
  FLOOD_BACKLOG: number;
  limitFloodRedraws: typeof limitFloodRedraws;
  CountLimiter: typeof CountLimiter;
  PieceSizes: typeof PieceSizes;
  writeInPieces: typeof writeInPieces;
}

const tuning: ViewTuning = { createEmulator, FLOOD_BACKLOG, limitFloodRedraws, CountLimiter, PieceSizes, writeInPieces };
(window as unknown as { __viewTuning: ViewTuning }).__viewTuning = tuning;
