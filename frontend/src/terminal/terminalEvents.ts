// One bridge subscription per terminal event name, fanned out by terminal
// id: a chunk of output reaches only the view of its own terminal instead of
// every mounted view scanning every chunk.
import { desktopApi, type Unsubscribe } from "../bridge/desktopBridge";

type Listen<A extends unknown[]> = (cb: (id: string, ...rest: A) => void) => Unsubscribe;

/** Routes one event stream to handlers keyed by id, plus handlers that see every id. */
export class KeyedDispatcher<A extends unknown[]> {
  private readonly byId = new Map<string, Set<(...args: A) => void>>();
  private readonly any = new Set<(id: string, ...args: A) => void>();
  private unsubscribe: Unsubscribe | null = null;

  constructor(private readonly listen: () => Listen<A> | undefined) {}

  /** Handles the events of one id; returns the function that stops it. */
  on(id: string, handler: (...args: A) => void): Unsubscribe {
    let set = this.byId.get(id);
    if (!set) this.byId.set(id, (set = new Set()));
    set.add(handler);
    this.connect();
    return this.remover(() => {
      const s = this.byId.get(id);
      s?.delete(handler);
      if (s && s.size === 0) this.byId.delete(id);
    });
  }

  /** Handles the events of every id. */
  onAny(handler: (id: string, ...args: A) => void): Unsubscribe {
    this.any.add(handler);
    this.connect();
    return this.remover(() => this.any.delete(handler));
  }

  /** Whether the bridge subscription is open (tests and diagnostics). */
  get connected(): boolean {
    return this.unsubscribe !== null;
  }

  private remover(drop: () => void): Unsubscribe {
    let done = false;
    return () => {
      if (done) return;
      done = true;
      drop();
      if (this.byId.size === 0 && this.any.size === 0) this.disconnect();
    };
  }

  private connect(): void {
    if (this.unsubscribe) return;
    const listen = this.listen();
    if (!listen) return;
    this.unsubscribe = listen((id, ...args) => this.deliver(id, args));
  }

  private disconnect(): void {
    const u = this.unsubscribe;
    this.unsubscribe = null;
    u?.();
  }

  private deliver(id: string, args: A): void {
    const own = this.byId.get(id);
    if (own) for (const h of [...own]) h(...args);
    for (const h of [...this.any]) h(id, ...args);
  }
}

/** `terminal:data`: output chunks by terminal id. */
export const terminalData = new KeyedDispatcher<[data: string]>(() => desktopApi()?.terminal.onData);
/** `terminal:exit`: exit codes by terminal id, and whether the user ended the terminal. */
export const terminalExit = new KeyedDispatcher<[exitCode: number | null, stopped: boolean]>(() => desktopApi()?.terminal.onExit);
