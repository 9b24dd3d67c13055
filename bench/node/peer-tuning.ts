// What the window's terminal view does to its emulator and its output, for the
// tuned variants of the peer page (peer-page.html, ?emulator=1): built by
// bench/terminal_peer.bench.mjs from the front end's own sources into one
// script that uses the page's @xterm/xterm (window.Terminal).
import { DeliveredFeed } from "../../frontend/src/terminal/benchFeed";
import {
  FLOOD_BACKLOG,
  limitFloodRedraws,
  skipEmptySelectionRedraws,
  unnestWriteSlices,
} from "../../frontend/src/terminal/emulator";
import { PieceSizes, writeInPieces } from "../../frontend/src/terminal/flowControl";

(window as unknown as Record<string, unknown>).__viewTuning = {
  DeliveredFeed,
  FLOOD_BACKLOG,
  limitFloodRedraws,
  skipEmptySelectionRedraws,
  unnestWriteSlices,
  PieceSizes,
  writeInPieces,
};
