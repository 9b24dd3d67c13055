// Output alerts: a scanner for bell and notification sequences in terminal
// output, the rule that turns an alert into a chime, and the chime itself.
import { useInteractionSettingsStore, type InteractionPreferences } from "../shortcuts/shortcuts";

const ESC = "\x1b";
const BEL = "\x07";
/** Longest unterminated OSC sequence held back between chunks. */
export const MAX_PENDING_OSC = 4096;

const OSC_133_D = /^133;D(?:;(-?\d+))?$/;
const NUMBERED_OSC_9 = /^9;\d+;/;

function oscCode(payload: string): number | undefined {
  const done = OSC_133_D.exec(payload);
  if (done) return done[1] === undefined ? 0 : Number.parseInt(done[1], 10);
  if (payload.startsWith("9;") && !NUMBERED_OSC_9.test(payload)) return 0;
  if (payload.startsWith("777;notify;")) return 0;
  return undefined;
}

/** Exit statuses that mean the program was stopped (interrupt, kill, terminate, console Ctrl+C). */
const STOP_CODES = new Set([130, 137, 143, 3221225786]);

/** What an alert's code tells the user's switches (see `alertAllowed`). */
const alertKind = (code: number) => (STOP_CODES.has(code) ? "stopped" : code === 0 ? "done" : "failed");

/**
 * Finds alert codes in one output stream. A sequence cut between two chunks
 * is kept pending and recognised when the rest arrives.
 */
export class TerminalAlertParser {
  private pending = "";

  /**
   * The alert codes found in this chunk, in order, one of each kind (done,
   * failed, stopped: what the user's switches tell apart), the first of its
   * kind: a chunk's alerts sound as one chime at most anyway (see
   * `CHIME_SPACING_MS`), and a chunk of nothing but bells (4 MiB of them)
   * gave a code per bell, each asking for a chime.
   */
  feed(chunk: string): number[] {
    const text = this.pending + chunk;
    this.pending = "";
    const codes: number[] = [];
    const found = (code: number) => {
      if (!codes.some((c) => alertKind(c) === alertKind(code))) codes.push(code);
    };
    let i = 0;
    // The next BEL and ESC at or after `i`, each found again only once `i`
    // has passed it, so the chunk is scanned once, whatever it holds.
    let nextBel = text.indexOf(BEL);
    let nextEsc = text.indexOf(ESC);
    while (i < text.length) {
      // Only BEL and ESC matter; jump to the next of either.
      if (nextBel >= 0 && nextBel < i) nextBel = text.indexOf(BEL, i);
      if (nextEsc >= 0 && nextEsc < i) nextEsc = text.indexOf(ESC, i);
      if (nextBel < 0 && nextEsc < 0) break;
      if (nextEsc < 0 || (nextBel >= 0 && nextBel < nextEsc)) {
        found(0);
        // Every bell before the next ESC is the same alert.
        i = nextEsc < 0 ? text.length : nextEsc;
        continue;
      }
      i = nextEsc;
      if (i + 1 >= text.length) {
        this.pending = ESC;
        break;
      }
      if (text[i + 1] !== "]") {
        i += 2;
        continue;
      }
      const start = i + 2;
      // `nextBel` is already the first BEL after the introducer; the string
      // terminator (ESC \\) only counts before it.
      const bel = nextBel;
      let st = text.indexOf(ESC, start);
      while (st >= 0 && (bel < 0 || st < bel) && text[st + 1] !== "\\") st = text.indexOf(ESC, st + 1);
      if (st >= 0 && ((bel >= 0 && st > bel) || text[st + 1] !== "\\")) st = -1;
      let end: number;
      let after: number;
      if (bel >= 0 && (st < 0 || bel < st)) {
        end = bel;
        after = bel + 1;
      } else if (st >= 0) {
        end = st;
        after = st + 2;
      } else {
        this.pending = text.slice(i, i + MAX_PENDING_OSC);
        break;
      }
      const code = oscCode(text.slice(start, end));
      if (code !== undefined) found(code);
      i = after;
    }
    return codes;
  }
}

type AlertPrefs = Pick<InteractionPreferences, "terminalAlerts" | "completedAlerts" | "errorAlerts" | "stoppedAlerts">;

/** Whether an alert may chime under these preferences. */
export function alertAllowed(code: number, fromUserTerminal: boolean, stopped: boolean, prefs: AlertPrefs): boolean {
  const stop = stopped || STOP_CODES.has(code);
  if (fromUserTerminal && !prefs.terminalAlerts) return false;
  if (stop) return prefs.stoppedAlerts;
  return code === 0 ? prefs.completedAlerts : prefs.errorAlerts;
}

/** Plays the chime for an alert when the preferences allow it. */
export function raiseAlert(code: number, fromUserTerminal: boolean, stopped = false, chime: NotificationChime = notificationChime): void {
  const prefs = useInteractionSettingsStore.getState().preferences;
  if (alertAllowed(code, fromUserTerminal, stopped, prefs)) void chime.play();
}

/** Shortest time between two chimes that play. */
export const CHIME_SPACING_MS = 900;

type AudioContextFactory = () => AudioContext;

const defaultAudioContext: AudioContextFactory = () => {
  const Ctor = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!Ctor) throw new Error("no audio");
  return new Ctor();
};

/**
 * The two-tone chime, spaced and gated by the `sound` preference. Its audio
 * context runs only while a chime sounds: a running context keeps the
 * engine's audio thread busy, so it is suspended once the tones have ended.
 */
export class NotificationChime {
  private ctx: AudioContext | null = null;
  private last = -Infinity;
  /** Whether the context has run once: the engine lets a context start outside a user gesture only then. */
  private started = false;
  /** Chimes between their start and their tones being scheduled. */
  private preparing = 0;
  /** Tones scheduled and not yet ended. */
  private sounding = 0;
  /** The suspension under way, awaited before the context is resumed. */
  private resting: Promise<void> | null = null;

  constructor(
    private readonly makeContext: AudioContextFactory = defaultAudioContext,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /**
   * Called on user gestures: creates the audio context and starts it once, so
   * the engine lets later chimes resume it, then lets it rest again.
   */
  unlock(): void {
    try {
      if (!this.ctx) this.ctx = this.makeContext();
      if (this.started) return;
      const ctx = this.ctx;
      void ctx.resume().then(
        () => {
          if (ctx.state === "running") this.started = true;
          this.rest();
        },
        () => {},
      );
    } catch {
      // No audio: the chime stays silent.
    }
  }

  /** Suspends the context when no chime is starting or sounding. */
  private rest(): void {
    const ctx = this.ctx;
    if (!ctx || this.preparing > 0 || this.sounding > 0 || ctx.state !== "running") return;
    const resting = ctx.suspend().then(
      () => {},
      () => {},
    );
    this.resting = resting;
    void resting.then(() => {
      if (this.resting === resting) this.resting = null;
    });
  }

  /** Plays the chime; `force` skips the sound preference and the spacing. Reports whether it played. */
  async play(force = false): Promise<boolean> {
    try {
      if (!force) {
        if (!useInteractionSettingsStore.getState().preferences.sound) return false;
        if (this.now() - this.last < CHIME_SPACING_MS) return false;
        // A chime on its way sounds within the spacing of this one: each bell of a flood waited
        // for the context to start, and then each played.
        if (this.preparing > 0) return false;
      }
      if (!this.ctx) this.ctx = this.makeContext();
    } catch {
      return false;
    }
    this.preparing++;
    try {
      const ctx = this.ctx;
      while (this.resting) await this.resting;
      if (ctx.state === "suspended") await ctx.resume();
      if (ctx.state !== "running") return false;
      this.started = true;
      this.last = this.now();
      const start = ctx.currentTime;
      for (const [freq, offset] of [[660, 0], [880, 0.11]] as const) {
        const t = start + offset;
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = "sine";
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(0, t);
        gain.gain.linearRampToValueAtTime(0.075, t + 0.012);
        gain.gain.exponentialRampToValueAtTime(0.001, t + 0.18);
        osc.connect(gain);
        gain.connect(ctx.destination);
        osc.onended = () => {
          osc.disconnect();
          gain.disconnect();
          this.sounding--;
          this.rest();
        };
        osc.start(t);
        osc.stop(t + 0.2);
        this.sounding++;
      }
      return true;
    } catch {
      return false;
    } finally {
      this.preparing--;
      this.rest();
    }
  }
}

export const notificationChime = new NotificationChime();
