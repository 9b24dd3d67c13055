// Where a point of an agent's output lies as the card's terminal reads it:
// inside a control sequence or string, inside a character, or between them,
// where a fresh terminal can start reading. The page keeps each agent's
// latest output (AgentOutputBuffer) and writes it again into a card that
// mounts again (a maximised card restored, the view left and shown again):
// the text it drops is read with one, so that what it writes again starts
// where the terminal that showed it live was between sequences. The back end
// cuts its copy of the output the same way (src/swarm/output_reading.cpp).
//
// The reading follows the terminal's parser state by state (escape, CSI, OSC,
// DCS and the SOS/PM/APC strings, their 8-bit introducers and ST, CAN and
// SUB), and what a repeat (CSI Ps b) read next would print: the character
// printed last, with the marks that joined it, as long as nothing else was
// read after it. Any sequence read after it, the repeat included, leaves the
// next repeat nothing to print; so an agent that prints one character and
// repeats it without end has its copies printed once, at the first repeat,
// and the reading keeps that repeat while only repeats that print nothing
// follow it.

/** The most code units of a repeated character kept (its base and its marks). */
export const REPEATED_CHAR_LIMIT = 16;
/** How far past its first point between sequences and characters a replay looks for a line or a sequence to start at. */
export const LINE_SEARCH = 4096;

// The parser's states.
const GROUND = 0;
const ESCAPE = 1;
const ESCAPE_INTERMEDIATE = 2;
const CSI_ENTRY = 3;
const CSI_PARAM = 4;
const CSI_INTERMEDIATE = 5;
const CSI_IGNORE = 6;
const STRING_IGNORE = 7; // SOS, PM, APC
const OSC = 8;
const DCS_ENTRY = 9;
const DCS_PARAM = 10;
const DCS_INTERMEDIATE = 11;
const DCS_IGNORE = 12;
const DCS_PASSTHROUGH = 13;

/**
 * What the terminal did with a code point: nothing that matters here, printed it, carried out
 * something that forgets the character carried, or ended a repeat (CSI Ps b).
 */
const Step = { None: 0, Print: 1, Reset: 2, Repeat: 3 } as const;
type Step = (typeof Step)[keyof typeof Step];

/** Every code point from U+00A0 on is one class to the parser. */
const NON_ASCII = 0xa0;
/** The terminal holds a parameter at this at most. */
const PARAM_CAP = 0x7fffffff;

// Characters of no width (combining marks, format characters), as the terminal counts them.
const COMBINING = [
  0x0300, 0x036f, 0x0483, 0x0486, 0x0488, 0x0489, 0x0591, 0x05bd, 0x05bf, 0x05bf, 0x05c1, 0x05c2, 0x05c4, 0x05c5,
  0x05c7, 0x05c7, 0x0600, 0x0603, 0x0610, 0x0615, 0x064b, 0x065e, 0x0670, 0x0670, 0x06d6, 0x06e4, 0x06e7, 0x06e8,
  0x06ea, 0x06ed, 0x070f, 0x070f, 0x0711, 0x0711, 0x0730, 0x074a, 0x07a6, 0x07b0, 0x07eb, 0x07f3, 0x0901, 0x0902,
  0x093c, 0x093c, 0x0941, 0x0948, 0x094d, 0x094d, 0x0951, 0x0954, 0x0962, 0x0963, 0x0981, 0x0981, 0x09bc, 0x09bc,
  0x09c1, 0x09c4, 0x09cd, 0x09cd, 0x09e2, 0x09e3, 0x0a01, 0x0a02, 0x0a3c, 0x0a3c, 0x0a41, 0x0a42, 0x0a47, 0x0a48,
  0x0a4b, 0x0a4d, 0x0a70, 0x0a71, 0x0a81, 0x0a82, 0x0abc, 0x0abc, 0x0ac1, 0x0ac5, 0x0ac7, 0x0ac8, 0x0acd, 0x0acd,
  0x0ae2, 0x0ae3, 0x0b01, 0x0b01, 0x0b3c, 0x0b3c, 0x0b3f, 0x0b3f, 0x0b41, 0x0b43, 0x0b4d, 0x0b4d, 0x0b56, 0x0b56,
  0x0b82, 0x0b82, 0x0bc0, 0x0bc0, 0x0bcd, 0x0bcd, 0x0c3e, 0x0c40, 0x0c46, 0x0c48, 0x0c4a, 0x0c4d, 0x0c55, 0x0c56,
  0x0cbc, 0x0cbc, 0x0cbf, 0x0cbf, 0x0cc6, 0x0cc6, 0x0ccc, 0x0ccd, 0x0ce2, 0x0ce3, 0x0d41, 0x0d43, 0x0d4d, 0x0d4d,
  0x0dca, 0x0dca, 0x0dd2, 0x0dd4, 0x0dd6, 0x0dd6, 0x0e31, 0x0e31, 0x0e34, 0x0e3a, 0x0e47, 0x0e4e, 0x0eb1, 0x0eb1,
  0x0eb4, 0x0eb9, 0x0ebb, 0x0ebc, 0x0ec8, 0x0ecd, 0x0f18, 0x0f19, 0x0f35, 0x0f35, 0x0f37, 0x0f37, 0x0f39, 0x0f39,
  0x0f71, 0x0f7e, 0x0f80, 0x0f84, 0x0f86, 0x0f87, 0x0f90, 0x0f97, 0x0f99, 0x0fbc, 0x0fc6, 0x0fc6, 0x102d, 0x1030,
  0x1032, 0x1032, 0x1036, 0x1037, 0x1039, 0x1039, 0x1058, 0x1059, 0x1160, 0x11ff, 0x135f, 0x135f, 0x1712, 0x1714,
  0x1732, 0x1734, 0x1752, 0x1753, 0x1772, 0x1773, 0x17b4, 0x17b5, 0x17b7, 0x17bd, 0x17c6, 0x17c6, 0x17c9, 0x17d3,
  0x17dd, 0x17dd, 0x180b, 0x180d, 0x18a9, 0x18a9, 0x1920, 0x1922, 0x1927, 0x1928, 0x1932, 0x1932, 0x1939, 0x193b,
  0x1a17, 0x1a18, 0x1b00, 0x1b03, 0x1b34, 0x1b34, 0x1b36, 0x1b3a, 0x1b3c, 0x1b3c, 0x1b42, 0x1b42, 0x1b6b, 0x1b73,
  0x1dc0, 0x1dca, 0x1dfe, 0x1dff, 0x200b, 0x200f, 0x202a, 0x202e, 0x2060, 0x2063, 0x206a, 0x206f, 0x20d0, 0x20ef,
  0x302a, 0x302f, 0x3099, 0x309a, 0xa806, 0xa806, 0xa80b, 0xa80b, 0xa825, 0xa826, 0xfb1e, 0xfb1e, 0xfe00, 0xfe0f,
  0xfe20, 0xfe23, 0xfeff, 0xfeff, 0xfff9, 0xfffb, 0x10a01, 0x10a03, 0x10a05, 0x10a06, 0x10a0c, 0x10a0f, 0x10a38,
  0x10a3a, 0x10a3f, 0x10a3f, 0x1d167, 0x1d169, 0x1d173, 0x1d182, 0x1d185, 0x1d18b, 0x1d1aa, 0x1d1ad, 0x1d242,
  0x1d244, 0xe0001, 0xe0001, 0xe0020, 0xe007f, 0xe0100, 0xe01ef,
];

/** Whether the terminal prints `c` with no width: it joins the character before it, as its mark. */
function isMark(c: number): boolean {
  if (c < 0x300) return false;
  let lo = 0;
  let hi = COMBINING.length / 2 - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (c > COMBINING[2 * mid + 1]) lo = mid + 1;
    else if (c < COMBINING[2 * mid]) hi = mid - 1;
    else return true;
  }
  return false;
}

/** The C0 controls a terminal carries out in most states: all but CAN and SUB (which cancel a sequence) and ESC. */
const executable = (c: number) => c < 0x20 && c !== 0x18 && c !== 0x1a && c !== 0x1b;
const printableAscii = (c: number) => c >= 0x20 && c <= 0x7e;
const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff;
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff;
/** ESC, or one of the 8-bit controls that start a sequence or string. */
const introducer = (u: number) => u === 0x1b || u === 0x90 || u === 0x98 || u === 0x9b || u === 0x9d || u === 0x9e || u === 0x9f;

export class OutputReading {
  private state = GROUND;
  private readStarted = false;
  /** A high surrogate read, its low one to come. */
  private high = 0;
  // The CSI being read: whether it has a prefix or intermediate, and its first parameter.
  private collected = false;
  private firstParam = true;
  private count = 0;
  private carriedText = "";
  private joinedNow = false;
  private copiesPrinted = 0;
  /** What the terminal did with the code point the last `next` read. */
  step: Step = Step.None;

  clone(): OutputReading {
    return Object.assign(new OutputReading(), this);
  }

  /** Between two sequences and characters: a fresh terminal starting here reads what this one reads. */
  get between(): boolean {
    return this.state === GROUND && this.high === 0;
  }

  /** Whether any output was read: what follows is not the output's start. */
  get started(): boolean {
    return this.readStarted;
  }

  /**
   * The character printed last (its marks included) while nothing but repeats that printed nothing
   * came after it or after the repeat that printed its copies; empty when none.
   */
  get carried(): string {
    return this.carriedText;
  }

  /** With a character carried: a repeat read here prints it again (nothing came after the character). */
  get joined(): boolean {
    return this.joinedNow;
  }

  /** With a character carried that a repeat printed: how many copies the repeat printed. */
  get copies(): number {
    return this.copiesPrinted;
  }

  /** With Step.Repeat: the copies the repeat asks for. */
  get repeatCount(): number {
    return this.count === 0 ? 1 : this.count;
  }

  /** Follows `text` of output (a surrogate pair may be split between two calls). */
  read(text: string): void {
    if (text === "") return;
    this.readStarted = true;
    const n = text.length;
    let i = 0;
    // The code units output is mostly made of are read here a run at a time, as codePoint() reads
    // them: text, CSI sequences, the text of strings. The others are read one code point at a time.
    while (i < n) {
      if (this.high === 0) {
        const u = text.charCodeAt(i);
        let end = i;
        switch (this.state) {
          case GROUND:
            // Text, not the rest of a character whose start is not here.
            if (((u >= 0x20 && u <= 0x7f) || u >= 0xa0) && !isLow(u)) {
              for (let c = u; end < n && !(c < 0x20 || (c >= 0x80 && c < 0xa0)); c = text.charCodeAt(++end));
              // Not a character whose end is still to come.
              if (isHigh(text.charCodeAt(end - 1))) end--;
              if (end !== i) this.settleRun(text, i, end);
            } else if (u === 0x1b) {
              this.state = ESCAPE;
              end = i + 1;
            }
            break;
          case ESCAPE:
            if (u === 0x5b) {
              this.enter(CSI_ENTRY);
              end = i + 1;
            }
            break;
          case CSI_ENTRY:
          case CSI_PARAM:
            if (u >= 0x30 && u <= 0x3b) {
              for (let c = u; end < n && c >= 0x30 && c <= 0x3b; c = text.charCodeAt(++end)) this.param(c);
              this.state = CSI_PARAM;
            } else if (u >= 0x40 && u <= 0x7e) {
              this.dispatch(u);
              end = i + 1;
            }
            break;
          case OSC:
            for (let c = u; end < n && !(c === 0x07 || c === 0x18 || c === 0x1a || c === 0x1b || (c >= 0x80 && c <= 0x9f)); c = text.charCodeAt(++end));
            break;
          case DCS_PASSTHROUGH:
          case DCS_IGNORE:
            for (let c = u; end < n && !(c === 0x18 || c === 0x1a || c === 0x1b || (c >= 0x80 && c <= 0x9f)); c = text.charCodeAt(++end));
            break;
          case STRING_IGNORE:
            for (let c = u; end < n && !(c === 0x18 || c === 0x1a || c === 0x1b || c >= 0x80); c = text.charCodeAt(++end));
            break;
        }
        if (end !== i) {
          i = end;
          continue;
        }
      }
      i = this.next(text, i);
    }
  }

  /** Reads the one code point that starts at text[at] (or ends one begun before it); returns where the next starts. */
  next(text: string, at: number): number {
    this.step = Step.None;
    this.readStarted = true;
    const u = text.charCodeAt(at);
    if (this.high !== 0) {
      const high = this.high;
      this.high = 0;
      if (isLow(u)) {
        this.step = this.codePoint(0x10000 + ((high - 0xd800) << 10) + (u - 0xdc00));
        return at + 1;
      }
      // A character cut short: nothing of it is read.
    }
    if (isHigh(u)) this.high = u;
    // A low surrogate alone is the rest of a character whose start is not here.
    else if (!isLow(u)) this.step = this.codePoint(u);
    return at + 1;
  }

  /** A run of text read in the ground state, from `start` to `end`: only its last character matters, with its marks. */
  private settleRun(text: string, start: number, end: number): void {
    // From the end back to the last character with a width; what follows it are its marks.
    let at = end;
    let base = -1;
    while (at > start) {
      let from = at - 1;
      if (isLow(text.charCodeAt(from)) && from > start && isHigh(text.charCodeAt(from - 1))) from--;
      const c = text.codePointAt(from)!;
      at = from;
      if (c !== 0x7f && !isMark(c)) {
        base = from;
        break;
      }
    }
    // Marks alone: each joins the character before the run, or leaves nothing to repeat.
    if (base < 0) {
      for (let i = start; i < end; ) {
        const c = text.codePointAt(i)!;
        if (c !== 0x7f) this.print(c);
        i += c > 0xffff ? 2 : 1;
      }
      return;
    }
    const c = text.codePointAt(base)!;
    this.carriedText = String.fromCodePoint(c);
    this.joinedNow = true;
    this.copiesPrinted = 0;
    for (let i = base + (c > 0xffff ? 2 : 1); i < end; ) {
      const mark = text.codePointAt(i)!;
      if (mark !== 0x7f) this.print(mark);
      i += mark > 0xffff ? 2 : 1;
    }
  }

  private enter(state: number): void {
    this.state = state;
    this.collected = false;
    this.firstParam = true;
    this.count = 0;
  }

  private param(u: number): void {
    if (u === 0x3b || u === 0x3a) this.firstParam = false;
    else if (this.firstParam) this.count = Math.min(this.count * 10 + (u - 0x30), PARAM_CAP);
  }

  private reset(): Step {
    this.carriedText = "";
    this.joinedNow = false;
    this.copiesPrinted = 0;
    return Step.Reset;
  }

  private print(c: number): void {
    // A character of no width joins the one before it, as its mark; one of no width that follows
    // no character is printed alone and leaves nothing to repeat.
    if (!isMark(c)) {
      this.carriedText = String.fromCodePoint(c);
      this.joinedNow = true;
      this.copiesPrinted = 0;
    } else if (!this.joinedNow) {
      this.reset();
    } else if (this.carriedText.length + 2 <= REPEATED_CHAR_LIMIT) {
      this.carriedText += String.fromCodePoint(c);
    }
  }

  private dispatch(final: number): Step {
    this.state = GROUND;
    if (final !== 0x62 || this.collected) return this.reset();
    // A repeat right after a character prints its copies; later ones print nothing.
    if (this.joinedNow) {
      this.joinedNow = false;
      this.copiesPrinted = this.repeatCount;
    }
    return Step.Repeat;
  }

  private codePoint(c: number): Step {
    const k = Math.min(c, NON_ASCII);
    const s = this.state;
    // The strings the terminal hands on to a handler end at their terminators (ESC among them), and only there.
    if (s === OSC || s === DCS_PASSTHROUGH) {
      if (k === 0x1b) {
        this.enter(ESCAPE);
        return this.reset();
      }
      if (k === 0x9c || k === 0x18 || k === 0x1a || (k === 0x07 && s === OSC)) {
        this.state = GROUND;
        return this.reset();
      }
      if (k < 0x80 || k === NON_ASCII) return Step.None;
    }
    // Wherever the terminal is: ESC starts a sequence, CAN and SUB cancel one, and the 8-bit
    // controls act as their 7-bit forms (ST ends a string, or does nothing).
    switch (k) {
      case 0x1b:
        this.enter(ESCAPE);
        return Step.None;
      case 0x90:
        this.enter(DCS_ENTRY);
        return Step.None;
      case 0x9b:
        this.enter(CSI_ENTRY);
        return Step.None;
      case 0x9c:
        this.state = GROUND;
        return Step.None;
      case 0x9d:
        this.state = OSC;
        return Step.None;
      case 0x98:
      case 0x9e:
      case 0x9f:
        this.state = STRING_IGNORE;
        return Step.None;
    }
    if (k === 0x18 || k === 0x1a || (k >= 0x80 && k <= 0x9f)) {
      this.state = GROUND;
      return this.reset();
    }
    // What is not listed for a state is an error: the terminal drops it and goes back to the ground state.
    switch (s) {
      case GROUND:
        if (printableAscii(k) || k === NON_ASCII) {
          this.print(c);
          return Step.Print;
        }
        return executable(k) ? this.reset() : Step.None;
      case ESCAPE:
      case ESCAPE_INTERMEDIATE:
        if (executable(k)) return this.reset();
        if (k === 0x7f) return Step.None;
        if (k >= 0x20 && k <= 0x2f) {
          this.state = ESCAPE_INTERMEDIATE;
          return Step.None;
        }
        if (s === ESCAPE) {
          if (k === 0x5b) {
            this.enter(CSI_ENTRY);
            return Step.None;
          }
          if (k === 0x5d) {
            this.state = OSC;
            return Step.None;
          }
          if (k === 0x50) {
            this.enter(DCS_ENTRY);
            return Step.None;
          }
          if (k === 0x58 || k === 0x5e || k === 0x5f) {
            this.state = STRING_IGNORE;
            return Step.None;
          }
        }
        this.state = GROUND;
        return k >= 0x30 && k <= 0x7e ? this.reset() : Step.None;
      case CSI_ENTRY:
      case CSI_PARAM:
      case CSI_INTERMEDIATE:
        if (executable(k)) return this.reset();
        if (k === 0x7f) return Step.None;
        if (k >= 0x40 && k <= 0x7e) return this.dispatch(k);
        if (k >= 0x20 && k <= 0x2f) {
          this.collected = true;
          this.state = CSI_INTERMEDIATE;
        } else if (k >= 0x30 && k <= 0x3f) {
          if (s === CSI_INTERMEDIATE || (s === CSI_PARAM && k >= 0x3c)) {
            this.state = CSI_IGNORE;
          } else if (k >= 0x3c) {
            this.collected = true;
            this.state = CSI_PARAM;
          } else {
            this.param(k);
            this.state = CSI_PARAM;
          }
        } else {
          this.state = GROUND;
        }
        return Step.None;
      case CSI_IGNORE:
        if (executable(k)) return this.reset();
        if (k >= 0x40 && k <= 0x7e) this.state = GROUND;
        return Step.None;
      case STRING_IGNORE:
        if (k === NON_ASCII) this.state = GROUND;
        return Step.None;
      case DCS_ENTRY:
      case DCS_PARAM:
      case DCS_INTERMEDIATE:
        if (executable(k) || k === 0x7f) return Step.None;
        if (k >= 0x40 && k <= 0x7e) this.state = DCS_PASSTHROUGH;
        else if (k >= 0x20 && k <= 0x2f) this.state = DCS_INTERMEDIATE;
        else if (k >= 0x30 && k <= 0x3f) this.state = s === DCS_INTERMEDIATE || (s === DCS_PARAM && k >= 0x3c) ? DCS_IGNORE : DCS_PARAM;
        else this.state = GROUND;
        return Step.None;
    }
    return Step.None;
  }
}

/**
 * `text`, all of it when it is the output's start; otherwise `text` read from where `before` (the
 * reading of the output before it) left off, from its first point between sequences and characters
 * on ("" when `text` ends inside the sequence it starts in), or from the first sequence or just
 * after the first line end, whichever comes first within LINE_SEARCH code units after that point.
 * When a repeat is the first thing there that prints, what it repeats was cut away: a repeat that
 * printed copies of the character before it is written as that character and a repeat of one copy
 * fewer; one of a run of repeats that printed nothing after the one that printed is preceded by that
 * character and that repeat again. So a fresh terminal shows what the one that read all of it showed.
 */
export function replayStart(text: string, before: OutputReading): string {
  if (!before.started) return text;
  let reading = before.clone();
  const n = text.length;
  let at = 0;
  while (at < n && !(reading.between && !isLow(text.charCodeAt(at)))) at = reading.next(text, at);
  // A line or a sequence near is a better start than the rest of a line.
  const scan = reading.clone();
  for (let i = at; i < n && i - at < LINE_SEARCH; ) {
    const u = text.charCodeAt(i);
    if (introducer(u)) {
      at = i;
      reading = scan.clone();
      break;
    }
    i = scan.next(text, i);
    if (u === 0x0a && scan.between) {
      at = i;
      reading = scan;
      break;
    }
  }
  const lead = reading.carried;
  if (lead === "") return text.slice(at);
  const { joined, copies } = reading;
  const copiesOfLead = (count: number) => (count > 1 ? `${lead}\x1b[${count - 1}b` : lead);
  // The sequence being read starts at its last introducer.
  let sequence = at;
  for (let i = at; i < n; ) {
    if (introducer(text.charCodeAt(i))) sequence = i;
    const after = reading.next(text, i);
    if (reading.step === Step.Repeat) {
      // The repeat printed the copies: they are printed instead of it.
      if (joined) return text.slice(at, sequence) + copiesOfLead(reading.repeatCount) + text.slice(after);
      // It printed nothing after the one that printed them: the character and that repeat come again before it.
      return copiesOfLead(copies + 1) + text.slice(at);
    }
    if (reading.step !== Step.None) break;
    i = after;
  }
  return text.slice(at);
}

/**
 * Where the sequence or string that `text` ends inside begins (`text.length` when it ends between
 * two), for `text` that starts between two: output written again up to there is whole, and the rest
 * goes on in the output that follows it. ESC and the 8-bit introducers start a sequence wherever
 * the terminal is, so the last of them is where the unfinished one would begin.
 */
export function unfinishedFrom(text: string): number {
  let last = -1;
  for (const u of ["\x1b", "\x90", "\x98", "\x9b", "\x9d", "\x9e", "\x9f"]) last = Math.max(last, text.lastIndexOf(u));
  if (last < 0) return text.length;
  const reading = new OutputReading();
  for (let i = last; i < text.length; ) i = reading.next(text, i);
  return reading.between ? text.length : last;
}
