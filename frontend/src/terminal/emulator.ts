// The terminal-emulator widget with its fit and web-link add-ons, made in one
// place so the view depends only on the few operations it uses.
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "./emulator.css";

export interface Emulator {
  term: Terminal;
  fit(): void;
}

/** Creates the widget; `openLink` receives every activated web address. */
export function createEmulator(options: ITerminalOptions, openLink: (uri: string) => void): Emulator {
  const term = new Terminal(options);
  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  term.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
  return {
    term,
    fit: () => {
      try {
        fitAddon.fit();
      } catch {
        // A container without size (hidden) cannot be fitted; the next resize fits.
      }
    },
  };
}
