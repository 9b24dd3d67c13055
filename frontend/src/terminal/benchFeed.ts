// Output fed to an emulator as a terminal view receives it, for the
// benchmarks' measuring aids: the text arrives in deliveries of `chunk`
// characters (as the shell hands over a terminal's output), each written in
// the page's pieces, and deliveries are held while the unparsed output is
// above the page's high mark, until it falls below the low mark (the page's
// memory bound). With no pipeline in front of it, this is the most a view's
// emulator can take: holding at a stream's lower marks only takes from it
// (at 256/64 KiB it parsed 5-12 MiB/s where the window's flood reached 13). Or written straight: the
// whole text queued at once in writes of `chunk` characters, as a page
// without the view's feeding writes what it receives.
import { CountLimiter, HIGH_WATER, LOW_WATER, writeInPieces } from "./flowControl";

export interface FeedTarget {
  write(data: string, parsed: () => void): void;
  /** The screen's size, which a view's feed cuts counts to (see `CountLimiter`). */
  readonly cols?: number;
  readonly rows?: number;
}

export class DeliveredFeed {
  private pending = 0;
  private readonly counts = new CountLimiter();

  constructor(
    private readonly term: FeedTarget,
    /** The piece size for a delivery of `n` characters (the page's `PieceSizes.take`). */
    private readonly pieceSize: (n: number) => number,
    private readonly high = HIGH_WATER,
    private readonly low = LOW_WATER,
  ) {}

  /** Characters written and not parsed yet. */
  get unparsed(): number {
    return this.pending;
  }

  /** Feeds `text`; resolves once every character of it is parsed. */
  run(text: string, chunk: number): Promise<void> {
    return new Promise((resolve) => {
      if (text.length === 0) {
        resolve();
        return;
      }
      let at = 0;
      let held = false;
      const deliver = (): void => {
        while (at < text.length && !held) {
          const end = Math.min(text.length, at + chunk);
          const { cols, rows } = this.term;
          const part = cols && rows ? this.counts.feed(text.slice(at, end), cols, rows) : text.slice(at, end);
          at = end;
          writeInPieces(this.term, part, written, this.pieceSize(part.length));
          if (this.pending > this.high) held = true;
        }
        // The text may end inside a sequence held back whole: nothing is left to parse.
        if (at >= text.length && this.pending === 0) resolve();
      };
      const written = (n: number): (() => void) => {
        this.pending += n;
        return () => {
          this.pending -= n;
          if (held && this.pending < this.low) {
            held = false;
            deliver();
          }
          if (at >= text.length && this.pending === 0) resolve();
        };
      };
      deliver();
    });
  }
}

/** Output written straight: the whole text at once, in writes of `chunk` characters, nothing held. */
export class StraightFeed {
  private pending = 0;

  constructor(private readonly term: FeedTarget) {}

  /** Characters written and not parsed yet. */
  get unparsed(): number {
    return this.pending;
  }

  /** Writes all of `text` at once, `chunk` characters a write; resolves once every character of it is parsed. */
  run(text: string, chunk: number): Promise<void> {
    return new Promise((resolve) => {
      let written = false;
      for (let at = 0; at < text.length; at += chunk) {
        const part = text.slice(at, at + chunk);
        this.pending += part.length;
        this.term.write(part, () => {
          this.pending -= part.length;
          if (written && this.pending === 0) resolve();
        });
      }
      written = true;
      if (this.pending === 0) resolve();
    });
  }
}
