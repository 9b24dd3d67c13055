// A measuring aid for the terminal benchmarks, installed only when local
// storage holds "quorvelle.bench" = "1": it times the view's emulator (the
// views' own options and changes, the size of the first terminal view on the
// page) parsing text, in this page, without the pipeline in front of it. The
// text is fed as a view is fed ("delivered": deliveries of `chunk` characters
// written in the page's pieces, held above the page's high mark), or written
// straight ("straight": all of it queued at once in writes of `chunk`
// characters, as a page without the view's feeding writes it). A `fill`
// text is parsed first, before the clock starts, and must fill the
// scrollback: a view that has shown a flood holds a full one and recycles
// its oldest lines, where a fresh emulator would first fill it with new ones.
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { DeliveredFeed, StraightFeed } from "./benchFeed";
import { createEmulator, FLOOD_BACKLOG, limitFloodRedraws } from "./emulator";
import { pagePieces } from "./flowControl";
import { terminalFontFamily } from "./terminalTheme";

declare global {
  interface Window {
    __quorvelleTerminalBench?: {
      parseMs(text: string, chunk: number, feed?: FeedKind, fill?: string): Promise<number>;
    };
  }
}

type FeedKind = "delivered" | "straight";

const SCROLLBACK = 5000;

async function parseMs(text: string, chunk: number, kind: FeedKind = "delivered", fill = ""): Promise<number> {
  const view = document.querySelector<HTMLElement>(".qv-terminal__screen");
  const width = view?.clientWidth || 800;
  const height = view?.clientHeight || 600;
  const host = document.createElement("div");
  host.style.cssText = `position:fixed;left:0;top:0;width:${width}px;height:${height}px;z-index:-1;background:var(--qv-terminal-bg,#000)`;
  document.body.appendChild(host);
  const prefs = useInteractionSettingsStore.getState().preferences;
  const { term, fit, open } = createEmulator(
    {
      scrollback: SCROLLBACK,
      fontSize: prefs.fontSize,
      fontFamily: terminalFontFamily(prefs.fontFamily),
      lineHeight: 1.4,
      minimumContrastRatio: 4.5,
      allowProposedApi: true,
    },
    () => {},
  );
  open(host);
  fit();
  // Drawn as a view is: fewer frames while much output waits for the parser.
  const feed = kind === "straight" ? new StraightFeed(term) : new DeliveredFeed(term, (n) => pagePieces.take(n));
  limitFloodRedraws(term, () => feed.unparsed > FLOOD_BACKLOG);
  try {
    if (fill) {
      await feed.run(fill, chunk);
      // A fill meant to fill the scrollback that falls short would time another state than the one asked for.
      const lines = term.buffer.active.length;
      if (lines < SCROLLBACK + term.rows) throw new Error(`the fill left ${lines} lines, not a full scrollback`);
    }
    const start = performance.now();
    await feed.run(text, chunk);
    return performance.now() - start;
  } finally {
    term.dispose();
    host.remove();
  }
}

export function installBenchProbe(): void {
  try {
    if (localStorage.getItem("quorvelle.bench") === "1") window.__quorvelleTerminalBench = { parseMs };
  } catch {
    // No storage: no probe.
  }
}
