// A terminal view's input in the order its keys came, pastes included. A
// paste reads the clipboard through the window, which answers a moment
// later: what the widget sends meanwhile (a key typed right after the paste
// key, an Enter) waits and goes after the pasted text, as it would in a
// terminal that has the text at once, and pastes go in the order of their
// keys. The workspace terminals and the agents' cards both send through it.

/** A paste whose text is being read (`text` once it is there). */
interface WaitingPaste {
  read: Promise<string>;
  text?: string;
}

type Waiting = WaitingPaste | { data: string; answer: boolean };

export class OrderedInput {
  /** Pastes being read, and the input that came after them, in order. */
  private waiting: Waiting[] = [];
  /** A paste is going out: its own input is not held. */
  private pasting = false;
  private closed = false;

  /**
   * `send` takes the widget's input (`answer`: its answer to the program's query); `paste` puts text
   * through the widget's paste (bracketed paste, line endings), whose input comes back through `input`.
   */
  constructor(
    private readonly send: (data: string, answer: boolean) => void,
    private readonly paste: (text: string) => void,
  ) {}

  /** Input from the widget or the view's own keys: sent at once, unless a paste before it is still being read. */
  input(data: string, answer = false): void {
    if (this.closed) return;
    if (this.pasting || this.waiting.length === 0) this.send(data, answer);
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

  /** Drops what still waits; nothing goes out any more (the view is gone). */
  close(): void {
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
        this.send(head.data, head.answer);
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
}
