// One fake of the window shell's IPC primitives for every suite. Commands
// answer from a table (a value, a function of the arguments, or a thrown
// text that becomes the rejection, as the real shell rejects with plain
// text); events are delivered synchronously by `emit`. A reply of a command
// whose shape is described in contracts/replies.json must fit that shape.
import { installDesktopBridge, type Remover, type ShellIpc } from "../bridge/desktopBridge";
import { replyShape, shapeMismatch } from "./replyShapes";

type Handler = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Replies given by handler functions that did not fit their command's shape (checked after each test). */
export const misshapenReplies: string[] = [];

function checkReply(cmd: string, value: unknown): string | undefined {
  const shape = replyShape(cmd);
  const mismatch = shape ? shapeMismatch(value, shape) : undefined;
  return mismatch && `The fake reply of ${cmd} is not shaped as the real one: ${mismatch} (${JSON.stringify(value)})`;
}

export class FakeShell implements ShellIpc {
  readonly calls: FakeCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** When set, listen registrations wait until `releaseListens()`. */
  holdListens = false;
  /** Events whose registration fails with this text. */
  readonly failingListens = new Map<string, string>();
  private held: Array<() => void> = [];
  removersCalled: string[] = [];

  /** Sets the answer of a command: a value, or a function of the arguments (throw a string to reject). */
  on(cmd: string, handler: Handler): this {
    if (typeof handler !== "function") {
      const mismatch = checkReply(cmd, handler);
      if (mismatch) throw new Error(mismatch);
    }
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes a command reject with the given text. */
  reject(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (!this.handlers.has(cmd)) return Promise.reject(`Command ${cmd} not found`);
    const h = this.handlers.get(cmd);
    try {
      const value = typeof h === "function" ? (h as (a: Record<string, unknown>) => unknown)(args) : h;
      return Promise.resolve(value).then((v) => {
        const mismatch = checkReply(cmd, v);
        if (mismatch) misshapenReplies.push(mismatch);
        return v;
      });
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Remover> {
    const failure = this.failingListens.get(event);
    if (failure !== undefined) return Promise.reject(failure);
    const register = (): Remover => {
      let set = this.listeners.get(event);
      if (!set) this.listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        this.removersCalled.push(event);
        this.listeners.get(event)?.delete(handler);
      };
    };
    if (!this.holdListens) return Promise.resolve(register());
    return new Promise((resolve) => this.held.push(() => resolve(register())));
  }

  /** Completes registrations held back by `holdListens`. Handlers are live from here on. */
  releaseListens(): void {
    const held = this.held;
    this.held = [];
    this.holdListens = false;
    for (const h of held) h();
  }

  /** Delivers an event to every live handler, as the shell does. */
  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Calls of one command, in order. */
  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

/** Puts a fresh fake shell on the window and installs the bridge over it. */
export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  window.__QUORVELLE_IPC__ = shell;
  delete window.desktopAPI;
  installDesktopBridge();
  return shell;
}

/** Removes the shell and the bridge (the page outside the desktop program). */
export function removeFakeShell(): void {
  delete window.__QUORVELLE_IPC__;
  delete window.desktopAPI;
}

/** Lets pending promise callbacks run. */
export async function flushPromises(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
