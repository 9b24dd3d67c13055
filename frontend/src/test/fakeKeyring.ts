// The secrets commands over a keyring the test drives, answering as the back
// end does (src/localdata/secrets.cpp, contracts/replies.json):
// - the key list needs no keyring: a save lists its name before the keyring
//   is asked, a refusal takes it back, a delete takes it out once made;
// - a value is read only while the keyring is unlocked; one it answers
//   holding no value for says `missing`;
// - with `holdWrites`, a save or delete waits, as at the keyring's password
//   prompt, until the test answers it: unlocked (made), closed (refused with
//   the back end's sentence) or not answered (`pending`: the write goes on and
//   the test settles it later, as the status's `writes` then report).
import { installFakeShell, type FakeShell } from "./fakeShell";
import { KEYRING_TEXTS } from "./keyringTexts";

export type KeyringState = "available" | "locked" | "waiting" | "unavailable";
export type WriteState = "pending" | "done" | "refused" | "unknown";
type Action = "save" | "delete";
type Args = Record<string, unknown>;

interface HeldWrite {
  key: string;
  action: Action;
  value?: string;
  resolve(reply: unknown): void;
}

export class FakeKeyring {
  readonly shell: FakeShell;
  state: KeyringState;
  /** The sentence the status gives; by default the back end's for the state. */
  text: string | null;
  /** The keyring shows its password prompt (the state is then "waiting"). */
  prompt = false;
  /** What the keyring holds, by secret key. */
  readonly values: Map<string, string>;
  /** The key list (secrets-index.json). */
  readonly index: Set<string>;
  /** The writes of this run whose reply said the keyring had not answered. */
  readonly writes = new Map<string, { action: Action; state: WriteState; error?: string }>();
  /** Saves and deletes wait for `answer` instead of being answered at once. */
  holdWrites = false;
  /** The changes an earlier run ended before the keyring answered, as the status reports them. */
  unfinished: { entry: string; label: string; action: Action; at: number; checked: boolean; key?: string }[] = [];
  /** How many more changes the earlier run's record could not list (the status says so when more than 0). */
  unfinishedMore = 0;
  /** When set, the key list cannot be read: `secrets_list` rejects with this text. */
  listRejection: string | null = null;
  /** When set, the key list was rebuilt from the keyring's names: `secrets_list` answers {keys, notice}. */
  listNotice: string | null = null;
  private held: HeldWrite[] = [];
  private readonly pendingValue = new Map<string, string | undefined>();

  constructor(state: KeyringState, values: Record<string, string> = {}) {
    this.state = state;
    this.text = FakeKeyring.textOf(state);
    this.values = new Map(Object.entries(values));
    this.index = new Set(this.values.keys());
    this.shell = installFakeShell()
      .on("secrets_list", () => {
        if (this.listRejection !== null) throw this.listRejection;
        const keys = [...this.index].sort();
        return this.listNotice !== null ? { keys, notice: this.listNotice } : keys;
      })
      .on("secrets_status", () => this.status())
      .on("secrets_load", ({ key }: Args) => this.load(key as string))
      .on("secrets_save", ({ key, value }: Args) => this.write(key as string, "save", value as string))
      .on("secrets_delete", ({ key }: Args) => this.write(key as string, "delete"))
      .on("secrets_dismiss_unfinished", ({ entries, more }: Args) => {
        // Each an entry's name (every line of it) or a line as shown, {entry, at} (only that one).
        const gone = entries as (string | { entry: string; at: number })[];
        this.unfinished = this.unfinished.filter((u) =>
          !gone.some((g) => (typeof g === "string" ? g === u.entry : g.entry === u.entry && g.at === u.at)));
        if (more === true) this.unfinishedMore = 0;
        return { success: true };
      });
  }

  static textOf(state: KeyringState): string | null {
    if (state === "locked") return KEYRING_TEXTS.locked;
    if (state === "waiting") return KEYRING_TEXTS.waiting;
    if (state === "unavailable") return KEYRING_TEXTS.noStore;
    return null;
  }

  /** Moves the keyring to `state` (with the back end's sentence unless one is given). */
  set(state: KeyringState, text: string | null = FakeKeyring.textOf(state)): void {
    this.state = state;
    this.text = text;
    this.prompt = false;
  }

  status() {
    return {
      success: true,
      available: this.state !== "unavailable",
      credentialStore: { state: this.state, text: this.text, prompt: this.state === "waiting" && this.prompt },
      writes: [...this.writes].map(([key, w]) => ({ key, action: w.action, state: w.state, ...(w.error ? { error: w.error } : {}) })),
      unfinished: this.unfinished,
      ...(this.unfinishedMore > 0 ? { unfinishedMore: this.unfinishedMore } : {}),
    };
  }

  load(key: string) {
    if (this.state !== "available") return { success: false, value: null };
    const value = this.values.get(key);
    return value === undefined ? { success: false, value: null, missing: true } : { success: true, value };
  }

  /** Calls waiting for an answer. */
  get heldCount(): number {
    return this.held.length;
  }

  /** Puts up the keyring's password prompt: the status reads waiting with the prompt until it is answered. */
  showPrompt(): void {
    this.state = "waiting";
    this.text = KEYRING_TEXTS.prompt;
    this.prompt = true;
  }

  /**
   * Answers the oldest held save or delete: "unlock" (the keyring unlocks and makes it), "close" (the prompt closed:
   * refused, the keyring stays locked), "silence" (the wait passed: pending; settle it with `settle`).
   */
  answer(how: "unlock" | "close" | "silence"): void {
    const w = this.held.shift();
    if (!w) throw new Error("no save or delete waits for an answer");
    if (how === "unlock") {
      this.set("available");
      w.resolve(this.make(w.key, w.action, w.value));
    } else if (how === "close") {
      // The status's sentence is then the refusal's own.
      const refusal = w.action === "save" ? KEYRING_TEXTS.dismissed : KEYRING_TEXTS.dismissedDelete;
      this.set("locked", refusal);
      if (w.action === "save") this.index.delete(w.key);
      w.resolve({ success: false, error: refusal });
    } else {
      this.set("waiting");
      this.writes.set(w.key, { action: w.action, state: "pending" });
      this.pendingValue.set(w.key, w.value);
      w.resolve({ success: false, pending: true, message: w.action === "save" ? KEYRING_TEXTS.savePending : KEYRING_TEXTS.deletePending });
    }
  }

  /**
   * What became of a pending write: made, refused (with the back end's sentence), or never answered (with the
   * back end's reason when something kept it from being made or checked again).
   */
  settle(key: string, state: Exclude<WriteState, "pending">, error?: string): void {
    const w = this.writes.get(key);
    if (!w || w.state !== "pending") throw new Error(`no pending write of ${key}`);
    if (state === "done") {
      this.set("available");
      this.make(key, w.action, this.pendingValue.get(key));
    } else if (state === "refused") {
      error ??= KEYRING_TEXTS.dismissed;
      this.set("locked", error);
      if (w.action === "save") this.index.delete(key);
    } else {
      this.set("available");
    }
    this.writes.set(key, { action: w.action, state, ...(error ? { error } : {}) });
  }

  private make(key: string, action: Action, value?: string) {
    // The entry changed again: what an earlier run's report said of it is over.
    this.unfinished = this.unfinished.filter((u) => u.entry !== `secret:${key}`);
    if (action === "save") {
      this.values.set(key, value!);
      return { success: true };
    }
    const had = this.values.delete(key);
    this.index.delete(key);
    return { success: had };
  }

  private write(key: string, action: Action, value?: string): unknown {
    // A save lists its name before the keyring is asked.
    if (action === "save") this.index.add(key);
    if (this.holdWrites) return new Promise((resolve) => this.held.push({ key, action, value, resolve }));
    if (this.state === "unavailable") {
      if (action === "save") this.index.delete(key);
      return { success: false, error: KEYRING_TEXTS.noStore };
    }
    if (this.state !== "available") {
      // A locked keyring shows its prompt; answered at once here as a user who closes it.
      if (action === "save") this.index.delete(key);
      const refusal = action === "save" ? KEYRING_TEXTS.dismissed : KEYRING_TEXTS.dismissedDelete;
      this.set("locked", refusal);
      return { success: false, error: refusal };
    }
    return this.make(key, action, value);
  }
}
