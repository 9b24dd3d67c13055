// A measuring aid for the terminal throughput benchmark, installed only when
// local storage holds "quorvelle.bench" = "1": it times the emulator parsing
// text written straight into it, in this page, with the views' own options
// and the size of the first terminal view on the page.
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { createEmulator, FLOOD_BACKLOG, limitFloodRedraws } from "./emulator";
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
  // Drawn as a view draws: fewer frames while much output waits for the parser.
  let unparsed = 0;
  limitFloodRedraws(term, () => unparsed > FLOOD_BACKLOG);
  return new Promise((resolve) => {
    const start = performance.now();
    let at = 0;
    // Written as the page receives output: one chunk after another, as fast as it arrives.
    while (at < text.length) {
      const end = Math.min(text.length, at + chunk);
      const last = end === text.length;
      const part = text.slice(at, end);
      unparsed += part.length;
      term.write(part, () => {
        unparsed -= part.length;
        if (!last) return;
        const ms = performance.now() - start;
        term.dispose();
        host.remove();
        resolve(ms);
      });
      at = end;
    }
  });
}

export function installBenchProbe(): void {
  try {
    if (localStorage.getItem("quorvelle.bench") === "1") window.__quorvelleTerminalBench = { parseMs };
  } catch {
    // No storage: no probe.
  }
}
