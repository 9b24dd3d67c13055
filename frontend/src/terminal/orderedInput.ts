// A terminal view's input in the order its keys came, pastes included. A
// paste reads the clipboard through the window, which answers a moment
// later: what the widget sends meanwhile (a key typed right after the paste
// key, an Enter) waits and goes after the pasted text, as it would in a
// terminal that has the text at once, and pastes go in the order of their
// keys. The workspace terminals and the agents' cards both send through it.
//
// The widget's answers to the program's queries leave in batches: each one
// is an IPC call and a write in the back end, and a program printing queries
// without pause (a file full of `ESC [ c`) had the page send a call per
// answer, more than a million of them, while every other terminal's keys and
// output waited behind them in the window. Answers given while the page runs
// one task (a parse slice of the widget) go out together at its end, in calls
// of at most ANSWER_BATCH characters, each holding whole answers, in order;
// the back end judges a batch answer by answer as it would judge them one
// call each. Anything else sent sends the answers given before it first, so
// keys and answers keep their order both ways.

/** The most characters of answers one call carries (a single longer answer goes alone). */
export const ANSWER_BATCH = 32 * 1024;

/** A paste whose text is being read (`text` once it is there). */
interface WaitingPaste {
  read: Promise<string>;
  text?: string;
}

type Waiting = WaitingPaste | { data: string; answer: boolean };

/**
 * Sends input: `answer` for a batch of the widget's answers. It may answer a promise that settles once
 * the call is answered; answers count as queued until then (see `queued`).
 */
export type InputSender = (data: string, answer: boolean) => PromiseLike<unknown> | void;

export class OrderedInput {
  /** Pastes being read, and the input that came after them, in order. */
  private waiting: Waiting[] = [];
  /** A paste is going out: its own input is not held. */
  private pasting = false;
  private closed = false;
  /** Answers given and not sent yet, in order. */
  private answers: string[] = [];
  private flushQueued = false;

  /**
   * `send` takes the widget's input (`answer`: its answers to the program's queries); `paste` puts text
   * through the widget's paste (bracketed paste, line endings), whose input comes back through `input`.
   * `queued(n)`, when given, is told of each batch of `n` characters of answers as it goes out, and
   * answers the callback run once its call is answered: answers produced faster than they go out count
   * towards the terminal's backlog, which holds its output (see EmulatorBacklog).
   */
  constructor(
    private readonly send: InputSender,
    private readonly paste: (text: string) => void,
    private readonly queued?: (n: number) => () => void,
  ) {}

  /** Input from the widget or the view's own keys: sent at once, unless a paste before it is still being read. */
  input(data: string, answer = false): void {
    if (this.closed) return;
    if (this.pasting || this.waiting.length === 0) this.emit(data, answer);
    else this.waiting.push({ data, answer });
  }

  /** Pastes the text `read` gives once it has it, in its place among the keys (a failed read pastes nothing). */
  pasteFrom(read: Promise<string>): void {
    if (this.closed) return;
    const item: WaitingPaste = { read };
    this.waiting.push(item);
    void read.catch(() => "").then((text) => {
      item.text = text;
      this.sendWaiting();
    });
  }

  /** Sends the answers already given, drops what still waits behind a paste; nothing goes out any more (the view is gone). */
  close(): void {
    if (this.closed) return;
    this.sendAnswers();
    this.closed = true;
    this.waiting = [];
  }

  /** Sends what waits, in order, up to the first paste whose text is still being read. */
  private sendWaiting(): void {
    while (!this.closed && this.waiting.length > 0) {
      const head = this.waiting[0];
      if ("read" in head && head.text === undefined) return;
      this.waiting.shift();
      if (!("read" in head)) {
        this.emit(head.data, head.answer);
        continue;
      }
      this.pasting = true;
      try {
        if (head.text) this.paste(head.text);
      } finally {
        this.pasting = false;
      }
    }
  }

  /** An answer joins the batch going out at the end of this task; anything else goes out after the batch. */
  private emit(data: string, answer: boolean): void {
    if (!answer) {
      this.sendAnswers();
      this.send(data, false);
      return;
    }
    if (data === "") return;
    this.answers.push(data);
    if (this.flushQueued) return;
    this.flushQueued = true;
    queueMicrotask(() => {
      this.flushQueued = false;
      if (!this.closed) this.sendAnswers();
    });
  }

  /** Sends the answers given so far, in calls of whole answers of at most ANSWER_BATCH characters. */
  private sendAnswers(): void {
    const answers = this.answers;
    this.answers = [];
    let at = 0;
    while (at < answers.length) {
      let end = at + 1;
      let chars = answers[at].length;
      while (end < answers.length && chars + answers[end].length <= ANSWER_BATCH) chars += answers[end++].length;
      const batch = end === at + 1 ? answers[at] : answers.slice(at, end).join("");
      at = end;
      const done = this.queued?.(batch.length);
      const sent = this.send(batch, true);
      if (!done) continue;
      if (sent && typeof sent.then === "function") sent.then(done, done);
      else done();
    }
  }
}
