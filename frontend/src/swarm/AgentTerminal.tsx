// One agent's terminal: shows its buffered output, then live output; keys
// go to the agent. Disposing it leaves the agent running.
import { useEffect, useRef } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { createEmulator } from "../terminal/emulator";
import { pageRefits } from "../terminal/timeShare";
import { agentStream, CARD_STREAM_HIGH, CARD_STREAM_LOW, EmulatorBacklog, pageBacklog, CountLimiter, shellStreamGate } from "../terminal/flowControl";
import { OrderedInput } from "../terminal/orderedInput";
import { terminalKeyAction } from "../terminal/terminalKeys";
import { terminalFontSettled } from "../terminal/terminalFont";
import { copyText, pastePrimaryOnMiddleClick, readClipboard, replyFailure } from "../terminal/terminalSession";
import { SHIFT_ENTER_SEQUENCE, terminalFontFamily, terminalTheme } from "../terminal/terminalTheme";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import type { OpenQueue } from "./openQueue";
import { buildPicture, drawAtNextFrame, gridFor, measureCell, pictureRows, type PictureRun } from "./outputPicture";
import { unfinishedFrom } from "./outputReading";
import type { OutputPump } from "./outputPump";
import { gateRedraws, moveInputFieldOnlyWhenFocused, type RedrawGate, type RedrawTurn } from "./redrawGate";
import type { AgentOutputBuffer } from "./runState";

/** The private control string that marks where output written again begins and ends. */
const REPLAY_MARK = 7357;
/** The emulator's line height: the rows of its picture (see outputPicture) are as high. */
const LINE_HEIGHT = 1.2;
/** The size the back end starts an agent's terminal at; its emulator has it until it is fitted to its card. */
const AGENT_START_COLS = 120;
const AGENT_START_ROWS = 40;
/** The grid the last card was fitted to, and the size of its box and font. */
let lastFit: { key: string; cols: number; rows: number } | null = null;
/**
 * What each agent's card showed when it was last taken off the page (another card maximised, the view
 * left), with the size of its box and font and the theme it was drawn in: a card mounted again in the
 * same shows it at once, while the output written again into its new emulator is parsed.
 */
const lastShown = new Map<string, { key: string; rows: PictureRun[][] }>();
const LAST_SHOWN_MAX = 64;

interface AgentTerminalProps {
  swarmId: string;
  agentId: string;
  buffer: AgentOutputBuffer;
  pump: OutputPump;
  /** Gives the view's terminals their turns to draw. */
  gate: RedrawGate;
  /** Opens the view's terminals into their cards one at a time. */
  opener: OpenQueue;
  /** The agent no longer runs: its output stays readable, and nothing is sent to it. */
  readOnly?: boolean;
  /**
   * The agent has ended: nothing in its output waits for an answer. Its card shows a still picture of
   * its kept output at once, and its widget opens when the page has time (see OpenQueue).
   */
  ended?: boolean;
}

export function AgentTerminal({ swarmId, agentId, buffer, pump, gate, opener, readOnly = false, ended = false }: AgentTerminalProps) {
  const box = useRef<HTMLDivElement>(null);
  const termRef = useRef<{ options: { cursorBlink?: boolean; disableStdin?: boolean } } | null>(null);
  // Gives the agent the card's size unless it has it (set while the terminal is mounted).
  const sizeCheck = useRef<(() => void) | null>(null);
  const readOnlyRef = useRef(readOnly);
  readOnlyRef.current = readOnly;
  const endedRef = useRef(ended);
  endedRef.current = ended;
  // Tells the terminal's feed that the agent has ended (set while the terminal is mounted).
  const finish = useRef<(() => void) | null>(null);

  useEffect(() => {
    const el = box.current!;
    const prefs = useInteractionSettingsStore.getState().preferences;
    // The emulator takes the agent's output, and answers its queries, from the start; it is opened into
    // the card (which is what costs: see OpenQueue) at the card's turn. Until then it has the size the
    // agent's terminal has.
    const { term, fit, open, onInput, onCellMeasured, share } = createEmulator(
      {
        cols: AGENT_START_COLS,
        rows: AGENT_START_ROWS,
        cursorBlink: true,
        lineHeight: LINE_HEIGHT,
        scrollback: 5000,
        minimumContrastRatio: 4.5,
        fontSize: prefs.fontSize,
        fontFamily: terminalFontFamily(prefs.fontFamily),
        theme: terminalTheme(useThemeSettingsStore.getState().theme),
        allowProposedApi: true,
      },
      (uri) => {
        if (/^https?:/i.test(uri)) desktopApi()?.window.openExternal(uri).catch(() => {});
      },
    );
    termRef.current = term;
    // The agent has ended: its record says so, or its output does (the back end's copy of an agent that
    // ended while the page was away comes in before the record's state follows it).
    const hasEnded = () => endedRef.current || buffer.ended(agentId);
    let opened = false;
    const swarm = () => desktopApi()?.swarm;
    // The size the agent's terminal was last given; null until the back end took one. A card can
    // show before its agent is listed, when a resize fails: the size is sent again with the
    // agent's output. Output that comes while a resize is on its way (its answer may come after the
    // agent's first output, and be the failure of a call made before the agent was listed) has
    // the size checked again once the answer is in, so the size reaches the agent whatever the
    // order of card, spawn, output and answers.
    let agentSize: string | null = null;
    let sizing = false;
    let checkAgain = false;
    let disposed = false;
    const shown = () => el.clientWidth > 0 && el.clientHeight > 0;
    const sizeIfNeeded = () => {
      if (!opened) return;
      if (sizing) checkAgain = true;
      else if (!readOnlyRef.current && agentSize !== `${term.cols}x${term.rows}` && shown()) sendSize();
    };
    sizeCheck.current = sizeIfNeeded;
    const sendSize = () => {
      const api = swarm();
      if (!api) return;
      const size = `${term.cols}x${term.rows}`;
      sizing = true;
      checkAgain = false;
      const answered = (taken: boolean) => {
        sizing = false;
        if (taken) agentSize = size;
        if (checkAgain && !disposed) {
          checkAgain = false;
          sizeIfNeeded();
        }
      };
      api.resizeAgent(swarmId, agentId, term.cols, term.rows).then(
        (reply: unknown) => answered(replyFailure(reply) === undefined),
        () => answered(false),
      );
    };
    const fitKey = () => `${el.clientWidth}x${el.clientHeight} ${term.options.fontSize} ${term.options.fontFamily}`;
    // The box and font the emulator's grid was last fitted to (the widget's, or its picture's).
    let fitted: string | null = null;
    const lookKey = (box: string) => `${box} ${useThemeSettingsStore.getState().theme.id}`;
    const refit = () => {
      if (!opened || !shown()) return;
      fit();
      fitted = fitKey();
      lastFit = { key: fitted, cols: term.cols, rows: term.rows };
      if (!readOnlyRef.current) sendSize();
    };
    // Output written again into this fresh emulator (the agent's earlier output) may hold the agent's
    // old terminal queries: the emulator answers them while parsing, as if they were asked now. The
    // earlier output is framed by two marks that this emulator alone knows, and the answers the
    // emulator gives between them are not input. Keys typed meanwhile are (the earlier output is
    // parsed in pieces, with the page taking keys between them).
    const nonce = Math.random().toString(36).slice(2);
    let replaying = false;
    const marks = term.parser.registerOscHandler(REPLAY_MARK, (payload) => {
      if (payload === `${nonce};start`) replaying = true;
      else if (payload === `${nonce};end`) replaying = false;
      else return false;
      return true;
    });
    const write = (data: string, answer = false) => {
      // A card shown read-only before the swarm's first check answered may show a running agent's
      // output: its answers go out (the back end refuses them for an agent that is gone), keys do not.
      if (readOnlyRef.current && !answer) return undefined;
      return swarm()?.writeAgent(swarmId, agentId, data, answer).catch(() => {});
    };
    // How far this terminal shows the agent's output, counted in the buffer's chunks: `given` were
    // handed to it, `drawing` were all parsed when it last had nothing more to parse, and the
    // buffer is told once those are drawn. The card's status waits for it (`AgentOutputBuffer.behind`).
    let given = 0;
    let drawing = 0;
    let drawn = 0;
    // Output held until the terminal is opened (below), and how many chunks it had been given before.
    // It counts towards the terminal's backlog meanwhile (`counted` gives it back): a card that waits
    // for its turn to open holds its agent back as a terminal that is behind does.
    let held: Array<{ data: string; earlier: boolean; counted: () => void }> | null = null;
    let heldFrom = 0;
    // An agent's earlier output, come before its widget opened, is parsed at once into the emulator
    // sized to the card's grid, with what follows it, and the card shows a still picture of it (see
    // outputPicture) until the widget, opened later, has drawn: cards mounted again (a maximised card
    // restored, the view shown again) show their output in a few frames, not one card per opening.
    // A running agent's is held instead while the card's grid is not known (the terminal font not in,
    // after a reload): parsed at another grid and fitted later, a screen its agent drew for the card's
    // size would not be the one it drew. `picturing`: the emulator takes the output for the picture.
    let picturing = false;
    let picture: HTMLElement | null = null;
    let cancelPicture: (() => void) | null = null;
    const fontOf = () => ({
      fontFamily: term.options.fontFamily ?? "monospace",
      fontSize: term.options.fontSize ?? 15,
    });
    const startPicture = () => {
      picturing = true;
      // The card's grid as the widget's fit will find it, so the picture's rows are the widget's.
      const { fontFamily, fontSize } = fontOf();
      const cell = measureCell(fontFamily, fontSize, LINE_HEIGHT);
      if (!shown()) return;
      const grid = lastFit?.key === fitKey() ? lastFit : cell ? gridFor({ width: el.clientWidth, height: el.clientHeight }, cell) : null;
      if (grid && (grid.cols !== term.cols || grid.rows !== term.rows)) term.resize(grid.cols, grid.rows);
      if (grid) fitted = fitKey();
    };
    const showPicture = (rows: PictureRun[][]) => {
      const { fontFamily, fontSize } = fontOf();
      // A font that cannot be measured (the page not laid out) gets a cell of the usual proportions.
      const cell = measureCell(fontFamily, fontSize, LINE_HEIGHT) ?? { width: fontSize * 0.6, height: Math.ceil(fontSize * LINE_HEIGHT) };
      const next = buildPicture(rows, { fontFamily, fontSize, cell, theme: term.options.theme ?? {} });
      next.tabIndex = 0;
      for (const type of ["pointerdown", "wheel", "focusin"]) next.addEventListener(type, hurry, { passive: true });
      if (picture) {
        // The picture focused stays so.
        const focused = picture.contains(document.activeElement);
        picture.replaceWith(next);
        if (focused) next.focus({ preventScroll: true });
      } else el.appendChild(next);
      picture = next;
    };
    const drawPicture = () => {
      cancelPicture = null;
      // The widget is open: it draws the output itself.
      if (opened) return;
      showPicture(pictureRows(term, term.options.theme ?? {}));
      if (drawing > drawn) {
        drawn = drawing;
        buffer.shown(agentId, drawn);
      }
    };
    // Once the widget has drawn, it takes the picture's place (in the same frame: nothing flashes).
    const dropPicture = () => {
      cancelPicture?.();
      cancelPicture = null;
      if (!picture) return;
      const focused = picture.contains(document.activeElement);
      picture.remove();
      picture = null;
      if (focused) term.focus();
    };
    // Live output reaches the emulator through the view's pump, which rations it per frame; until
    // parsed it counts towards this terminal's backlog, which holds this agent's output in the back
    // end while the terminal is behind (and towards the page's, which bounds the page's memory).
    const backlog = new EmulatorBacklog(pageBacklog, shellStreamGate(agentStream(swarmId, agentId)), undefined,
      CARD_STREAM_HIGH, CARD_STREAM_LOW);
    const feed = pump.add({
      write: (data, parsed) =>
        term.write(data, () => {
          if (data !== "") parsedAny = true;
          parsed?.();
        }),
      idle: () => {
        // Output still held is not the terminal's yet.
        const parsed = held ? heldFrom : given;
        if (parsed <= drawing) return;
        drawing = parsed;
        // Drawn at the terminal's next turn (or once it comes into view), even when the last of it changed no row.
        term.refresh(0, term.rows - 1);
        // Not open yet: its picture shows it at the next frame, with the other cards' pictures.
        if (!opened && picturing) cancelPicture ??= drawAtNextFrame(drawPicture);
      },
    }, backlog);
    // Whether the terminal has parsed any of its output: until it has drawn some, it draws at the
    // next frame rather than at its turn (see RedrawGate).
    let parsedAny = false;
    const rendered = term.onRender(() => {
      if (parsedAny) turn?.setBlank(false);
      if (opened) dropPicture();
      if (drawing <= drawn) return;
      drawn = drawing;
      buffer.shown(agentId, drawn);
    });
    // Counts (REPs, scrolls, line inserts and deletes, tabs) are cut to what the card's screen can show
    // (the emulator does every step of a count). Output written again is no continuation of the live
    // output: it is cut on its own, whole, and what the live output's cut knew of the screen is forgotten.
    // It ends where the live output goes on, which may be inside a sequence: the sequence goes in with
    // the live output that ends it, after the mark that ends the output written again.
    const counts = new CountLimiter();
    const toFeed = (data: string, earlier: boolean) => {
      if (earlier) {
        const live = counts.flush();
        if (live !== "") feed.push(live);
        const whole = unfinishedFrom(data);
        const again = new CountLimiter();
        const text = again.feed(data.slice(0, whole), term.cols, term.rows) + again.flush();
        feed.pushEarlier(text, `\x1b]${REPLAY_MARK};${nonce};start\x07`, `\x1b]${REPLAY_MARK};${nonce};end\x07`);
        if (whole < data.length) feed.push(counts.feed(data.slice(whole), term.cols, term.rows));
      } else {
        // The cut is work this terminal's output costs the page: charged to its share of the page's time.
        const start = performance.now();
        const text = counts.feed(data, term.cols, term.rows);
        share?.charge(performance.now() - start);
        feed.push(text);
      }
    };
    // Earlier output is parsed at the card's grid, at once, or once the terminal is fitted to its card;
    // output that comes after it waits with it. Live output of a card that shows none goes in at once.
    const gridKnown = () => terminalFontSettled() || (shown() && lastFit?.key === fitKey());
    const push = (data: string, earlier: boolean) => {
      // Before its widget opened: for the picture.
      if (earlier && !opened && !held && !picturing && (hasEnded() || gridKnown())) startPicture();
      if (earlier && !opened && !held && !picturing) {
        held = [];
        heldFrom = given;
      }
      if (held) held.push({ data, earlier, counted: backlog.written(data.length) });
      else toFeed(data, earlier);
    };
    const replay = (earlier: string) => {
      if (earlier !== "") push(earlier, true);
    };
    replay(buffer.get(agentId));
    given = buffer.count(agentId);
    // Earlier output can also come later: the back end's copy, fetched after the page loaded again.
    const stopOutput = buffer.listen(agentId, (data, earlier) => {
      if (earlier) replay(data);
      else push(data, false);
      given = buffer.count(agentId);
      sizeIfNeeded();
      if (hasEnded()) feed.finish();
    });
    // An ended agent's output is no longer rationed (see PumpFeed.finish).
    finish.current = () => feed.finish();
    if (hasEnded()) feed.finish();
    // The terminal the user types into is fed and drawn every frame.
    let turn: RedrawTurn | null = null;
    const focusIn = () => {
      feed.setPriority(true);
      turn?.setPriority(true);
    };
    const focusOut = () => {
      feed.setPriority(false);
      turn?.setPriority(false);
    };
    el.addEventListener("focusin", focusIn);
    el.addEventListener("focusout", focusOut);
    // Keys typed while a paste's text is being read go after it, as in a workspace terminal. The
    // emulator's answers to queries in the output written again are dropped at once, never held.
    // Answers on their way count towards the backlog: an agent that asks faster than they go out is held.
    const ordered = new OrderedInput(write, (text) => {
      if (!disposed) term.paste(text);
    }, (n) => backlog.written(n));
    const input = onInput((data, answer) => {
      if (!(replaying && answer)) ordered.input(data, answer);
    });
    term.attachCustomKeyEventHandler((e) => {
      const action = terminalKeyAction(e, { shiftEnter: useInteractionSettingsStore.getState().preferences.shiftEnter });
      // An agent's terminal has no search bar: its search key is the agent's.
      if (action === "send" || action === "search") return true;
      const down = e.type === "keydown";
      if (action === "copyAndSend") {
        if (down && term.hasSelection()) copyText(term.getSelection());
        return true;
      }
      if (down) {
        e.preventDefault();
        if (action === "newline") ordered.input(SHIFT_ENTER_SEQUENCE);
        else if (action === "copy") {
          if (term.hasSelection()) copyText(term.getSelection());
        } else ordered.pasteFrom(readClipboard());
      }
      return false;
    });
    const stopMiddleClick = pastePrimaryOnMiddleClick(el, term, (read) => ordered.pasteFrom(read));
    term.onSelectionChange(() => {
      if (useInteractionSettingsStore.getState().preferences.copyOnSelect && term.hasSelection()) {
        const text = term.getSelection();
        if (text !== "") copyText(text);
      }
    });
    const stopFont = useInteractionSettingsStore.subscribe((s, prev) => {
      const p = s.preferences;
      if (p.fontSize === prev.preferences.fontSize && p.fontFamily === prev.preferences.fontFamily) return;
      term.options.fontSize = p.fontSize;
      term.options.fontFamily = terminalFontFamily(p.fontFamily);
      refit();
    });
    const stopTheme = useThemeSettingsStore.subscribe((s, prev) => {
      if (s.theme.id !== prev.theme.id) term.options.theme = terminalTheme(s.theme);
    });
    let measured: { dispose(): void } | null = null;
    // The card's box changed its size: fitted at its turn among the page's terminals (see RefitPacer).
    const refitKey = {};
    const observer = new ResizeObserver(() => pageRefits.request(refitKey, refit, share));
    const openWidget = () => {
      opened = true;
      // A card of a size fitted before opens at that grid: resized once it is open, the widget has
      // the page lay itself out several times over.
      if (shown() && lastFit?.key === fitKey()) term.resize(lastFit.cols, lastFit.rows);
      open(el);
      // Output of a dozen agents paints as little of the page per frame as it can.
      turn = gateRedraws(term, gate);
      // A card opened with output to show (an ended agent's after a reload) shows it at the next frame.
      if (!parsedAny && (held !== null || given > 0)) turn?.setBlank(true);
      moveInputFieldOnlyWhenFocused(term);
      refit();
      measured = onCellMeasured(refit);
      observer.observe(el);
      const waiting = held ?? [];
      held = null;
      for (const { data, earlier, counted } of waiting) {
        toFeed(data, earlier);
        counted();
      }
      // The output its picture shows is drawn by the widget at its turn, which then takes the picture's
      // place; held output of an agent that ended meanwhile is drawn by the widget, not by a picture.
      if (picturing) term.refresh(0, term.rows - 1);
      picturing = false;
    };
    // The user turned to the picture: the widget opens next.
    const hurry = () => opener.hurry(openWidget);
    // An ended agent's widget opens once its card shows its picture, or once it has none to show; a
    // running agent's once its earlier output is in (which may say the agent ended: a picture then).
    const cancelOpen = opener.add(openWidget, hasEnded,
      () => picture !== null || (!(picturing && hasEnded()) && !buffer.pending(agentId)));
    // What the card showed when it was last on the page, until the output written again is pictured.
    const before = lastShown.get(agentId);
    lastShown.delete(agentId);
    if (before && picturing && !picture && shown() && before.key === lookKey(fitKey())) showPicture(before.rows);
    return () => {
      disposed = true;
      pageRefits.cancel(refitKey);
      cancelOpen();
      cancelPicture?.();
      picture?.remove();
      ordered.close();
      sizeCheck.current = null;
      finish.current = null;
      observer.disconnect();
      el.removeEventListener("focusin", focusIn);
      el.removeEventListener("focusout", focusOut);
      stopMiddleClick();
      stopOutput();
      stopFont();
      stopTheme();
      feed.close();
      rendered.dispose();
      turn?.close();
      marks.dispose();
      input.dispose();
      measured?.dispose();
      termRef.current = null;
      // What the card shows, for the card mounted again.
      if (fitted !== null && (opened || picture !== null)) {
        lastShown.delete(agentId);
        lastShown.set(agentId, { key: lookKey(fitted), rows: pictureRows(term, term.options.theme ?? {}) });
        for (const old of lastShown.keys()) if (lastShown.size > LAST_SHOWN_MAX) lastShown.delete(old);
      }
      term.dispose();
    };
  }, [swarmId, agentId, buffer, pump, gate, opener]);

  useEffect(() => {
    if (ended) finish.current?.();
  }, [ended]);

  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    term.options.disableStdin = readOnly;
    term.options.cursorBlink = !readOnly;
    // A card mounted read-only (its output came before the first check of the swarm answered) sent no
    // size: the agent gets it once it can.
    if (!readOnly) sizeCheck.current?.();
  }, [readOnly]);

  return <div ref={box} className="qv-swarm-terminal" data-agent-id={agentId} data-read-only={readOnly || undefined} />;
}
