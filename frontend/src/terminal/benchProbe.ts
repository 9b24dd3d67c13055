// A measuring aid for the terminal throughput benchmark, installed only when
// local storage holds "quorvelle.bench" = "1": it times the emulator parsing
// text fed to it as a view is fed (deliveries of `chunk` characters written
// in the page's pieces, held above the page's high mark), in this page, with
// the views' own options and the size of the first terminal view on the page:
// the view's emulator without the pipeline in front of it.
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { DeliveredFeed } from "./benchFeed";
import { createEmulator, FLOOD_BACKLOG, limitFloodRedraws } from "./emulator";
import { pagePieces } from "./flowControl";
import { terminalFontFamily } from "./terminalTheme";

declare global {
  interface Window {
    __quorvelleTerminalBench?: { parseMs(text: string, chunk: number): Promise<number> };
  }
}

function parseMs(text: string, chunk: number): Promise<number> {
  const view = document.querySelector<HTMLElement>(".qv-terminal__screen");
  const width = view?.clientWidth || 800;
  const height = view?.clientHeight || 600;
  const host = document.createElement("div");
  host.style.cssText = `position:fixed;left:0;top:0;width:${width}px;height:${height}px;z-index:-1;background:var(--qv-terminal-bg,#000)`;
  document.body.appendChild(host);
  const prefs = useInteractionSettingsStore.getState().preferences;
  const { term, fit, open } = createEmulator(
    {
      scrollback: 5000,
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
  // Fed and drawn as a view is: fewer frames while much output waits for the parser.
  const feed = new DeliveredFeed(term, (n) => pagePieces.take(n));
  limitFloodRedraws(term, () => feed.unparsed > FLOOD_BACKLOG);
  const start = performance.now();
  return feed.run(text, chunk).then(() => {
    const ms = performance.now() - start;
    term.dispose();
    host.remove();
    return ms;
  });
}

export function installBenchProbe(): void {
  try {
    if (localStorage.getItem("quorvelle.bench") === "1") window.__quorvelleTerminalBench = { parseMs };
  } catch {
    // No storage: no probe.
  }
}
