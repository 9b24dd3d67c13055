// Back-pressure from the terminal emulators to the window shell. Output the
// page has received but the emulators have not parsed yet is counted; above a
// high mark the page asks the shell to hold further event deliveries, and
// below a low mark it lets them go again. While deliveries are held, the
// shell's queue towards the page grows, and the terminal readers stop reading
// once that queue is over their limit, so a flood waits in the kernel's
// pseudo-terminal buffer instead of in the page's memory.

/** Releases one hold. Calling it again does nothing. */
export type Release = () => void;

/** The shell's side: `hold` pauses event deliveries to this page until released. */
export interface DeliveryGate {
  hold(): Release;
}

/** Output characters written to emulators and not yet parsed above which deliveries are held. */
export const HIGH_WATER = 4 * 1024 * 1024;
/** Deliveries resume once the unparsed output falls below this. */
export const LOW_WATER = 1024 * 1024;

/**
 * The shell's delivery gate, when its IPC internals offer one
 * (`window.__QUORVELLE_IPC__.hold()`); otherwise a gate that holds nothing.
 */
export function shellDeliveryGate(): DeliveryGate {
  return {
    hold() {
      const ipc = (typeof window === "undefined" ? undefined : window.__QUORVELLE_IPC__) as
        | { hold?: () => unknown }
        | undefined;
      if (!ipc || typeof ipc.hold !== "function") return () => {};
      try {
        const release = ipc.hold();
        if (typeof release === "function") {
          let done = false;
          return () => {
            if (done) return;
            done = true;
            (release as () => void)();
          };
        }
      } catch {
        // A shell that cannot hold delivers as before.
      }
      return () => {};
    },
  };
}

/** Counts unparsed output across every terminal of the page and holds the shell above the high mark. */
export class WriteBacklog {
  private pending = 0;
  private release: Release | null = null;

  constructor(
    private readonly gate: DeliveryGate = shellDeliveryGate(),
    private readonly high = HIGH_WATER,
    private readonly low = LOW_WATER,
  ) {}

  get size(): number {
    return this.pending;
  }

  get holding(): boolean {
    return this.release !== null;
  }

  add(n: number): void {
    this.pending += n;
    if (this.pending > this.high && !this.release) this.release = this.gate.hold();
  }

  done(n: number): void {
    this.pending = Math.max(0, this.pending - n);
    if (this.pending < this.low && this.release) {
      const r = this.release;
      this.release = null;
      r();
    }
  }
}

export const pageBacklog = new WriteBacklog();

/** The part of the page's backlog that one emulator owns, so a disposed emulator gives its share back. */
export class EmulatorBacklog {
  private own = 0;
  private closed = false;

  constructor(private readonly shared: WriteBacklog = pageBacklog) {}

  /** Characters written to this emulator and not parsed yet. */
  get size(): number {
    return this.own;
  }

  /** Call before writing `n` characters; the returned callback marks them parsed. */
  written(n: number): () => void {
    if (this.closed) return () => {};
    this.own += n;
    this.shared.add(n);
    let done = false;
    return () => {
      if (done || this.closed) return;
      done = true;
      this.own -= n;
      this.shared.done(n);
    };
  }

  /** The emulator is gone: whatever it still held no longer counts. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.shared.done(this.own);
    this.own = 0;
  }
}

/**
 * Output longer than this is written to the widget in pieces of at most this
 * many characters: a slice ends only between writes, and the shell hands
 * over up to 64 KiB at once (see SLICE_MS in emulator.ts).
 */
export const MAX_WRITE = 16 * 1024;

/**
 * The piece size for a page's first output. Until the engine has compiled
 * the widget's parser, it runs in the engine's interpreter, many times
 * slower: a first flood's 16 Ki pieces each held the page 50-70 ms (load 4),
 * 4 Ki pieces 12-21 ms. Once warm, smaller pieces cost throughput (each write
 * has a fixed cost in the widget: 4 Ki pieces made a flood 30-40 % slower),
 * so they are used for the page's first COLD_CHARS only.
 */
export const COLD_WRITE = 4 * 1024;
export const COLD_CHARS = 1024 * 1024;

/** Picks each write's piece size from what the page's emulators were given so far. */
export class PieceSizes {
  private written = 0;

  /** The piece size for output of `n` characters, counted as written. */
  take(n: number): number {
    const size = this.written < COLD_CHARS ? COLD_WRITE : MAX_WRITE;
    this.written += n;
    return size;
  }
}

export const pagePieces = new PieceSizes();

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

/**
 * Writes `data` in pieces of at most `max` characters, none ending between
 * the two halves of a character. `written(n)` is called before each piece of
 * `n` characters is written, and answers the callback run once it is parsed.
 */
export function writeInPieces(
  term: { write(data: string, parsed: () => void): void },
  data: string,
  written: (n: number) => () => void,
  max = MAX_WRITE,
): void {
  let at = 0;
  while (at < data.length) {
    let end = Math.min(data.length, at + max);
    if (end < data.length && end - at > 1 && isHighSurrogate(data.charCodeAt(end - 1))) end--;
    const part = at === 0 && end === data.length ? data : data.slice(at, end);
    term.write(part, written(part.length));
    at = end;
  }
}
