// Provider API keys kept in the credential store (one secret per key,
// "apikey-<id>"), and the signed-in profile the Account tab shows.
import { create } from "zustand";
import { desktopApi, rejectionText, type DesktopApi } from "../bridge/desktopBridge";
import { useAuthStore } from "../stores/authStore";
import { credentialStoreOf, keyringUnsettled, type CredentialStoreStatus } from "./credentialStore";

export type ApiKeyProvider = "openai" | "anthropic" | "google" | "mistral" | "cohere" | "custom";

export interface ApiKeyProviderInfo {
  id: ApiKeyProvider;
  name: string;
  detail: string;
  /** The letter on the provider's mark; the custom provider shows a plus icon. */
  mark?: string;
}

export const API_KEY_PROVIDERS: readonly ApiKeyProviderInfo[] = [
  { id: "openai", name: "OpenAI", detail: "GPT models", mark: "O" },
  { id: "anthropic", name: "Anthropic", detail: "Claude models", mark: "A" },
  { id: "google", name: "Google", detail: "Gemini models", mark: "G" },
  { id: "mistral", name: "Mistral AI", detail: "Mistral models", mark: "M" },
  { id: "cohere", name: "Cohere", detail: "Command models", mark: "C" },
  { id: "custom", name: "Custom provider", detail: "Other API credentials" },
];

export interface ApiKeyRecord {
  id: string;
  name: string;
  provider: ApiKeyProvider;
  key: string;
  createdAt: number;
}

export interface Profile {
  id: string;
  email: string;
  name: string;
  avatar?: string;
  createdAt: number;
}

export interface Outcome {
  success: boolean;
  error?: string;
  /**
   * The keyring has not answered (yet): the back end's message. Never a failure: the change goes on and takes
   * effect if the keyring answers; the status tells what became of it.
   */
  pending?: string;
}

export const SECRET_PREFIX = "apikey-";
export const MAX_KEY_NAME = 80;
export const MAX_KEY_LENGTH = 8192;

export const API_KEY_TEXTS = {
  blank: "Enter a name and an API key.",
  invalid: "Use a name under 80 characters and a key without spaces or line breaks.",
  saveFailed: "Could not save the key to secure storage. Please try again.",
  saved: "API key saved securely.",
  removeFailed: "Could not remove the key from secure storage. Please try again.",
  stored: "Encrypted storage on this device. Saving a key does not verify it with the provider.",
  noStoreDescription: "Provider keys for AI agents — the credential store cannot keep them now.",
  waitingDescription: "Provider keys for AI agents — the keyring has not answered yet.",
  lockedDescription: "Provider keys for AI agents — stored encrypted in the keyring, which is locked now.",
  unreadTitle: "Not read from the keyring",
  unreadName: "Saved key",
  unreadReading: "Reading its name, provider and key from the keyring…",
  unreadWaiting: "Its name, provider and key show once the keyring answers.",
  unreadLocked: "Its name, provider and key show once the keyring is unlocked.",
  unreadUnavailable: "Its name, provider and key show once the keyring can be read.",
  unreadFailed: "Its value could not be read from the keyring.",
  missingTitle: "Not in the keyring",
  unreadMissing: "The keyring does not hold this key's value: remove it, or set its key again.",
  setKey: "Set key",
  setTitle: "Set API key",
  setNote: "The keyring holds no key for this entry: choose its provider, name it and paste the key to keep it under the same entry.",
  setNoteOlder: "The keyring still holds the older key of this entry, listed below: choose its provider, name it and paste the key to keep it under the same entry in place of the older one.",
  setNoteUnknown: "Whether the keyring holds a key for this entry is not known until it can be read: choose its provider, name it and paste the key to keep it under the same entry, in place of any it holds.",
  savePrompt: "Answer the keyring's password prompt to save this key",
  removePrompt: "Answer the keyring's password prompt to remove this key",
  saveWaiting: "Waiting for the keyring to save it",
  removeWaiting: "Waiting for the keyring to remove it",
  unfinishedTitle: "Not answered before Quorvelle closed",
  unfinishedNote: "Quorvelle closed before the keyring answered these changes, and the keyring does not hold them as asked:",
  unfinishedNotHeld: "Not held as asked",
  unfinishedUncheckedNote: "Quorvelle closed before the keyring answered these changes; whether the keyring holds them could not be checked yet:",
  unfinishedUnchecked: "Not checked yet",
  unfinishedMoreTitle: "More changes not answered before Quorvelle closed",
  listFailedTitle: "The saved keys could not be listed",
  listFailed: "The list of saved keys could not be read.",
  listRebuiltTitle: "The list of saved keys was rebuilt",
} as const;

/**
 * The key names of a `secrets_list` reply: a bare array, or {keys, notice}
 * once the back end rebuilt a damaged list from the names the keyring holds
 * (`notice` says so, and where the damaged list was kept). Null for any
 * other reply.
 */
export function keyListOf(reply: unknown): { names: unknown[]; notice: string | null } | null {
  if (Array.isArray(reply)) return { names: reply, notice: null };
  if (!reply || typeof reply !== "object") return null;
  const { keys, notice } = reply as { keys?: unknown; notice?: unknown };
  if (!Array.isArray(keys)) return null;
  return { names: keys, notice: typeof notice === "string" && notice ? notice : null };
}

/**
 * The API Keys tab's description for the store's state: "stored encrypted"
 * only where it is true now.
 */
export function apiKeysDescription(state: CredentialStoreStatus["state"] | undefined, description: string): string {
  if (state === "waiting") return API_KEY_TEXTS.waitingDescription;
  if (state === "unavailable") return API_KEY_TEXTS.noStoreDescription;
  if (state === "locked") return API_KEY_TEXTS.lockedDescription;
  return description;
}

/** Why the line of a saved key shows no details: its value is being read, could not be read, or the keyring holds none. */
export type UnreadReason = "reading" | "failed" | "missing";

/**
 * What the line of a saved key whose value was not read says in place of its
 * details, for the reason and the store's state: the key list needs no
 * keyring, the value (name, provider, key) does.
 */
export function unreadKeyText(store: CredentialStoreStatus | null, why: UnreadReason = "failed"): string {
  if (why === "missing") return API_KEY_TEXTS.unreadMissing;
  if (store?.state === "waiting") return API_KEY_TEXTS.unreadWaiting;
  if (why === "reading") return API_KEY_TEXTS.unreadReading;
  if (store?.state === "locked") return API_KEY_TEXTS.unreadLocked;
  if (store?.state === "unavailable") return API_KEY_TEXTS.unreadUnavailable;
  return API_KEY_TEXTS.unreadFailed;
}

/** A save or a removal of a key. */
export type KeyWriteAction = "save" | "delete";

/**
 * A keyring change an earlier run ended before the keyring answered, which the keyring does not hold as asked
 * (`checked`) or which could not be checked yet (the keyring is locked or not answering): what the user calls it, its
 * keyring entry, and an API key's id.
 */
export interface UnfinishedChange {
  entry: string;
  label: string;
  action: KeyWriteAction;
  at: number;
  checked: boolean;
  key?: string;
}

export function unfinishedOf(reply: unknown): UnfinishedChange[] {
  if (!Array.isArray(reply)) return [];
  return reply.flatMap((u) => {
    if (!u || typeof u !== "object") return [];
    const { entry, label, action, at, checked, key } = u as Record<string, unknown>;
    if (typeof entry !== "string" || typeof label !== "string" || (action !== "save" && action !== "delete") || typeof at !== "number") return [];
    return [{ entry, label, action, at, checked: checked === true, ...(typeof key === "string" ? { key } : {}) }];
  });
}

/** A line of the report as the user was shown it: its entry and when its change was asked for. */
export const unfinishedLineId = (u: Pick<UnfinishedChange, "entry" | "at">) => `${u.entry} ${u.at}`;

/**
 * The entries whose unanswered change is said, and dismissed, in a tab of their own: the MCP token on MCP Servers,
 * the hosted connection on Remote. The API Keys tab's report holds the others.
 */
const OWN_TAB_ENTRIES: ReadonlySet<string> = new Set(["mcp:token", "mcp:hosted-connection"]);

/** The lines the API Keys tab reports: every change but those another tab says. */
export function apiKeysReportLines(changes: readonly UnfinishedChange[]): UnfinishedChange[] {
  return changes.filter((u) => !OWN_TAB_ENTRIES.has(u.entry));
}

/** The id of the API key whose save a line reports as not made, which "Set key" gives its value again; else null. */
export function keyToSet(u: UnfinishedChange): string | null {
  return u.checked && u.action === "save" && u.key?.startsWith(SECRET_PREFIX) ? u.key.slice(SECRET_PREFIX.length) : null;
}

/** What the user can do about an entry whose change the keyring does not hold, by the entry. */
function unfinishedAdvice(entry: string, action: KeyWriteAction): string {
  const save = action === "save";
  if (entry.startsWith("secret:")) return save ? "Set its key again." : "Remove it again.";
  if (entry === "brisquel:api-key") return save ? "Set the key again." : "Clear the key again.";
  if (entry.startsWith("auth:")) return save ? "Sign in again." : "Sign out again.";
  return save ? "Make the change again." : "Remove it again.";
}

/** The sentence for the changes an earlier run left unanswered that its record had no room to list. */
export function unfinishedMoreText(more: number): string {
  const changes = more === 1 ? "1 more keyring change was" : `${more} more keyring changes were`;
  return `${changes} not answered before Quorvelle closed. There was no room to list ${more === 1 ? "it" : "them"}, ` +
    "so Quorvelle cannot check them: look over your keys and add or remove again any that are not as you left them.";
}

/** The line of the report for one change. */
export function unfinishedText(u: UnfinishedChange): string {
  const what = u.action === "save" ? "save" : "removal";
  if (!u.checked) {
    return `${u.label}: whether its ${what} was made is checked once the keyring can be read (unlock it, or let it answer).`;
  }
  const held = u.action === "save" ? "the keyring does not hold what was saved" : "the keyring still holds it";
  return `${u.label}: its ${what} was not made (${held}). ${unfinishedAdvice(u.entry, u.action)}`;
}

/** What became of a save or removal the keyring had not answered, as the status reports it. */
export interface LateOutcome {
  id: string;
  action: KeyWriteAction;
  state: "done" | "refused" | "unknown";
  /** The key's name as the page knows it. */
  name: string;
  /** Refused: the back end's sentence. */
  error?: string;
}

/** The alert for a save or removal the keyring refused after its reply said it had not answered. */
export function lateRefusalText(outcome: Pick<LateOutcome, "action" | "name" | "error">): string {
  const head = outcome.action === "save"
    ? `The keyring refused to save ${outcome.name}, so it was not saved.`
    : `The keyring refused to remove ${outcome.name}, so it was not removed.`;
  return outcome.error ? `${head} ${outcome.error}` : head;
}

/** A save or removal the keyring never answered, when something kept it from being made or checked again. */
export function lateUnknownText(outcome: Pick<LateOutcome, "action" | "name" | "error">): string {
  const head = outcome.action === "save"
    ? `Whether ${outcome.name} was saved in the keyring is not known.`
    : `Whether ${outcome.name} was removed from the keyring is not known.`;
  return outcome.error ? `${head} ${outcome.error}` : head;
}

/**
 * Checks the add form's input. The name and the key are trimmed first (a
 * pasted key's trailing line break is dropped); answers the refusal text or
 * the values to save.
 */
export function validateApiKeyInput(name: string, key: string): { error: string } | { name: string; key: string } {
  const n = name.trim();
  const k = key.trim();
  if (!n || !k) return { error: API_KEY_TEXTS.blank };
  // eslint-disable-next-line no-control-regex
  if (n.length > MAX_KEY_NAME || k.length > MAX_KEY_LENGTH || /[\s\u0000-\u001f]/.test(k)) return { error: API_KEY_TEXTS.invalid };
  return { name: n, key: k };
}

/** The key as the list shows it: only the last four characters of keys longer than eight. */
export function maskKey(key: string): string {
  return key.length > 8 ? `•••• ${key.slice(-4)}` : "••••••••";
}

const isProvider = (v: unknown): v is ApiKeyProvider => API_KEY_PROVIDERS.some((p) => p.id === v);

/**
 * The record a stored secret stands for. A value that is not a JSON object
 * with a text key (an older raw key, a number-like key) is listed as a
 * custom key under the name "API Key".
 */
export function recordFromSecret(id: string, value: string, now = Date.now()): ApiKeyRecord {
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    parsed = undefined;
  }
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed) && typeof (parsed as { key?: unknown }).key === "string") {
    const p = parsed as Record<string, unknown>;
    return {
      id,
      name: typeof p.name === "string" && p.name ? p.name : "API Key",
      provider: isProvider(p.provider) ? p.provider : "custom",
      key: p.key as string,
      createdAt: typeof p.createdAt === "number" && Number.isFinite(p.createdAt) ? p.createdAt : now,
    };
  }
  return { id, name: "API Key", provider: "custom", key: value, createdAt: now };
}

const successOf = (reply: unknown) => !!reply && typeof reply === "object" && (reply as { success?: unknown }).success === true;

/** The store's own text for a save that failed without a reason from the back end. */
export const SAVE_FAILED = "Secure storage save failed";

/** The back end's reason for a refused save (a value too long, no credential store), or undefined without one. */
export function refusalText(reply: unknown): string | undefined {
  const error = reply && typeof reply === "object" ? (reply as { error?: unknown }).error : undefined;
  return typeof error === "string" && error.trim() !== "" ? error : undefined;
}

const textField = (v: unknown) => (typeof v === "string" && v ? v : undefined);

/** The store's own text for a removal that failed without a reason from the back end. */
export const DELETE_FAILED = "Secure storage delete failed";

/** The back end's message of a reply that says the keyring has not answered (yet), or undefined. */
function pendingText(reply: unknown): string | undefined {
  if (!reply || typeof reply !== "object") return undefined;
  const { pending, message } = reply as { pending?: unknown; message?: unknown };
  return pending === true && typeof message === "string" && message !== "" ? message : undefined;
}

interface ApiKeyState {
  user: Profile | null;
  /** The saved keys whose value was read (or that this run saved), in the order of the key list. */
  apiKeys: ApiKeyRecord[];
  /** Ids of the saved keys whose value is not shown (being read, a locked or waiting keyring, none in the keyring). */
  unreadKeys: string[];
  /** Why each of `unreadKeys` shows no details. */
  unreadWhy: Record<string, UnreadReason>;
  /** Whether the key list has been read: until then the tab claims neither a count nor that there are no keys. */
  listed: boolean;
  /** Why the key list could not be read the last time, or null. */
  listError: string | null;
  /** What the back end said of a damaged key list it rebuilt, or null. */
  listNotice: string | null;
  /** Saves and removals the keyring has not answered yet, by key id. */
  pendingWrites: Record<string, KeyWriteAction>;
  /** The names of the keys saved in this run, by id: a line whose value is not read shows it. */
  knownNames: Record<string, string>;
  /** Outcomes of pending writes not shown yet; the tab shows and clears them. */
  lateOutcomes: LateOutcome[];
  /** Keyring changes an earlier run ended before the keyring answered that it does not hold (or not checked yet). */
  unfinished: UnfinishedChange[];
  /** The lines of that report the user dismissed here ("<entry> <at>"); the back end is told, so none is reported again. */
  unfinishedDismissed: Record<string, true>;
  /** How many more changes an earlier run left unanswered than its record could list. */
  unfinishedMore: number;
  isLoading: boolean;
  isAuthenticated: boolean;
  /** Whether a credential store can be reached, as last asked; null when not known. */
  storeAvailable: boolean | null;
  /** The credential store's state and what to tell the user, as last asked; null when not known. */
  store: CredentialStoreStatus | null;
}
interface ApiKeyActions {
  checkStore(): Promise<void>;
  /** Dismisses these lines of the report, as the user was shown them, and with `more` the number of those not listed. */
  dismissUnfinished(lines: readonly UnfinishedChange[], more?: boolean): void;
  loadUser(): Promise<void>;
  updateProfile(name?: string, avatar?: string): Promise<Outcome>;
  logout(): Promise<void>;
  loadApiKeys(): Promise<void>;
  addApiKey(name: string, provider: ApiKeyProvider, key: string): Promise<Outcome>;
  /** Saves a value under the saved key `id` (one the keyring holds none for). */
  setApiKey(id: string, name: string, provider: ApiKeyProvider, key: string): Promise<Outcome>;
  removeApiKey(id: string): Promise<Outcome>;
}

type KeysView = Pick<ApiKeyState, "apiKeys" | "unreadKeys" | "unreadWhy">;

/** The keys with `record` shown (in place of its earlier line, or after the others). */
function withRecord(s: KeysView, record: ApiKeyRecord): KeysView {
  const at = s.apiKeys.findIndex((k) => k.id === record.id);
  const apiKeys = at < 0 ? [...s.apiKeys, record] : s.apiKeys.map((k, i) => (i === at ? record : k));
  const unreadWhy = { ...s.unreadWhy };
  delete unreadWhy[record.id];
  return { apiKeys, unreadKeys: s.unreadKeys.filter((id) => id !== record.id), unreadWhy };
}

/** The keys without the key `id`. */
function withoutKey(s: KeysView, id: string): KeysView {
  const unreadWhy = { ...s.unreadWhy };
  delete unreadWhy[id];
  return { apiKeys: s.apiKeys.filter((k) => k.id !== id), unreadKeys: s.unreadKeys.filter((k) => k !== id), unreadWhy };
}

/** Whether the key list holds `name`; true when the list cannot be read. */
async function isListed(api: DesktopApi, name: string): Promise<boolean> {
  try {
    const list = keyListOf(await api.secrets.list());
    return !list || list.names.includes(name);
  } catch {
    return true;
  }
}

/** A keyring that could not be read and now can: the keys are read again. */
const becameReadable = (before: CredentialStoreStatus | null, now: CredentialStoreStatus | null) =>
  now?.state === "available" && (before?.state === "waiting" || before?.state === "unavailable" || before?.state === "locked");

/** A write of the status's `writes` that concerns an API key. */
function keyWriteOf(w: unknown): { id: string; action: KeyWriteAction; state: string; error?: string } | null {
  if (!w || typeof w !== "object") return null;
  const { key, action, state, error } = w as Record<string, unknown>;
  if (typeof key !== "string" || !key.startsWith(SECRET_PREFIX) || typeof state !== "string") return null;
  if (action !== "save" && action !== "delete") return null;
  return { id: key.slice(SECRET_PREFIX.length), action, state, error: typeof error === "string" && error ? error : undefined };
}

/**
 * Runs `work` one at a time: a run asked for while one runs makes that one
 * stale (`stale()` turns true) and it runs once more when it ends; every caller
 * waits for the last run.
 */
function oneAtATime(work: (stale: () => boolean) => Promise<void>) {
  let running: Promise<void> | null = null;
  let again = false;
  return {
    run(): Promise<void> {
      if (running) {
        again = true;
        return running;
      }
      running = (async () => {
        try {
          do {
            again = false;
            await work(() => again);
          } while (again);
        } finally {
          running = null;
        }
      })();
      return running;
    },
    /** Makes a run under way stale: it runs once more. */
    invalidate() {
      if (running) again = true;
    },
  };
}

export const createApiKeyStore = () =>
  create<ApiKeyState & ApiKeyActions>()((set, get) => {
    /** The name a line shows for key `id`. */
    const nameOf = (id: string) =>
      get().apiKeys.find((k) => k.id === id)?.name ?? get().knownNames[id] ?? API_KEY_TEXTS.unreadName;

    /**
     * Follows the writes the keyring had not answered: a write still pending is
     * marked (also one made before the page was loaded again); one that left
     * `pending` is reported once, and the keys are read again. Answers whether
     * any left `pending`.
     */
    const followWrites = (writes: unknown): boolean => {
      if (!Array.isArray(writes)) return false;
      const pending = { ...get().pendingWrites };
      const outcomes: LateOutcome[] = [];
      const now = get();
      let keys: KeysView = { apiKeys: now.apiKeys, unreadKeys: now.unreadKeys, unreadWhy: now.unreadWhy };
      for (const w of writes.map(keyWriteOf)) {
        if (!w) continue;
        if (w.state === "pending") {
          pending[w.id] = w.action;
          continue;
        }
        // Only the write the page waits for: an earlier write of the key was overtaken.
        if (pending[w.id] !== w.action) continue;
        if (w.state !== "done" && w.state !== "refused" && w.state !== "unknown") continue;
        delete pending[w.id];
        outcomes.push({ id: w.id, action: w.action, state: w.state, name: nameOf(w.id), error: w.error });
        // A refused save's name was taken back from the list; a delete made took it out.
        if ((w.action === "save" && w.state === "refused") || (w.action === "delete" && w.state === "done")) {
          keys = withoutKey(keys, w.id);
        }
      }
      set({ pendingWrites: pending, ...keys, ...(outcomes.length ? { lateOutcomes: [...get().lateOutcomes, ...outcomes] } : {}) });
      return outcomes.length > 0;
    };

    /**
     * Reads every saved key: the names from `secrets_list`, which needs no
     * keyring, shown at once; then each value, read side by side (a waiting
     * keyring makes each read wait), shown as its read answers. Nothing more
     * is shown once `stale()` says a newer load runs.
     */
    const readSavedKeys = async (stale: () => boolean): Promise<void> => {
      const api = desktopApi();
      if (!api) return;
      let reply: unknown;
      try {
        reply = await api.secrets.list();
      } catch (err) {
        // The keys shown stay as they were; the tab says why the list could not be read (a damaged list the
        // keyring cannot give its names for now is one).
        if (!stale()) set({ listError: rejectionText(err, API_KEY_TEXTS.listFailed) });
        return;
      }
      const list = keyListOf(reply);
      if (stale() || !list) return;
      const ids = list.names
        .filter((n): n is string => typeof n === "string" && n.startsWith(SECRET_PREFIX))
        .map((n) => n.slice(SECRET_PREFIX.length));
      // Every name at once: a key read before keeps its line until its read answers.
      set((s) => {
        const known = new Map(s.apiKeys.map((k) => [k.id, k]));
        const unreadKeys = ids.filter((id) => !known.has(id));
        return {
          listed: true,
          listError: null,
          listNotice: list.notice,
          apiKeys: ids.flatMap((id) => known.get(id) ?? []),
          unreadKeys,
          unreadWhy: Object.fromEntries(unreadKeys.map((id) => [id, s.unreadWhy[id] ?? "reading"])),
        };
      });
      const inListOrder = (apiKeys: ApiKeyRecord[]) =>
        [...apiKeys].sort((a, b) => ids.indexOf(a.id) - ids.indexOf(b.id));
      await Promise.all(
        ids.map(async (id) => {
          let reply: { success?: unknown; value?: unknown; missing?: unknown } | null;
          try {
            reply = (await api.secrets.load(SECRET_PREFIX + id)) as typeof reply;
          } catch {
            reply = null;
          }
          if (stale()) return;
          if (reply?.success === true && typeof reply.value === "string") {
            const record = recordFromSecret(id, reply.value);
            set((s) => {
              const next = withRecord(s, record);
              return { ...next, apiKeys: inListOrder(next.apiKeys) };
            });
            return;
          }
          set((s) => {
            // A save the keyring has not made yet holds no value so far: not "missing".
            const missing = reply?.missing === true && s.pendingWrites[id] !== "save";
            // A key the page knows (read before, or saved in this run) keeps its line while the keyring cannot
            // be read; only a keyring that answers holding no value for it takes the line's details away.
            if (!missing && s.apiKeys.some((k) => k.id === id)) return {};
            const rest = withoutKey(s, id);
            const why: UnreadReason = missing ? "missing" : "failed";
            return {
              ...rest,
              unreadKeys: ids.filter((k) => k === id || rest.unreadKeys.includes(k)),
              unreadWhy: { ...rest.unreadWhy, [id]: why },
            };
          });
        }),
      );
    };

    // One load at a time. A load asked for while one runs (the keyring answered,
    // a key was added or removed) makes the running one's result stale: what it
    // has not shown yet is dropped and the keys are read again.
    const loads = oneAtATime(readSavedKeys);

    // One status question at a time; one asked meanwhile is asked once more after it.
    const statusChecks = oneAtATime(async () => {
      try {
        const reply = (await desktopApi()?.secrets.status()) as
          | { success?: unknown; available?: unknown; writes?: unknown; unfinished?: unknown; unfinishedMore?: unknown }
          | undefined;
        if (reply?.success === true && typeof reply.available === "boolean") {
          const before = get().store;
          const store = credentialStoreOf(reply);
          const unfinished = unfinishedOf(reply.unfinished);
          // A key a change of which was not answered is called by that change's label on its line.
          const named = Object.fromEntries(unfinished.flatMap((u) =>
            u.key?.startsWith(SECRET_PREFIX) ? [[u.key.slice(SECRET_PREFIX.length), u.label]] : []));
          const more = typeof reply.unfinishedMore === "number" && reply.unfinishedMore > 0 ? reply.unfinishedMore : 0;
          set((s) => ({
            storeAvailable: reply.available as boolean, store, unfinished, unfinishedMore: more, knownNames: { ...named, ...s.knownNames },
          }));
          const settled = followWrites(reply.writes);
          if (settled || becameReadable(before, store)) void get().loadApiKeys();
        }
      } catch {
        // Not known: the page says what it said before.
      }
    });

    /**
     * Saves the record of key `id` (a new key, or one the keyring holds no value for): listed at once, also while the
     * keyring has not answered. A save made settles what an earlier run's report said of that key.
     */
    const saveRecord = async (id: string, name: string, provider: ApiKeyProvider, key: string): Promise<Outcome> => {
      const createdAt = Date.now();
      try {
        const api = desktopApi();
        if (!api) throw new Error(SAVE_FAILED);
        const reply = await api.secrets.save(SECRET_PREFIX + id, JSON.stringify({ name, provider, key, createdAt }));
        const pending = pendingText(reply);
        if (!successOf(reply) && !pending) return { success: false, error: refusalText(reply) ?? SAVE_FAILED };
        // Listed at once, also while the keyring has not answered: the back end lists its name.
        set((s) => ({
          ...withRecord(s, { id, name, provider, key, createdAt }),
          knownNames: { ...s.knownNames, [id]: name },
          ...(pending
            ? { pendingWrites: { ...s.pendingWrites, [id]: "save" as const } }
            : { unfinished: s.unfinished.filter((u) => u.key !== SECRET_PREFIX + id) }),
        }));
        loads.invalidate();
        return pending ? { success: false, pending } : { success: true };
      } catch (err) {
        return { success: false, error: rejectionText(err, SAVE_FAILED) };
      }
    };

    return {
      user: null,
      apiKeys: [],
      unreadKeys: [],
      unreadWhy: {},
      listed: false,
      listError: null,
      listNotice: null,
      pendingWrites: {},
      knownNames: {},
      lateOutcomes: [],
      unfinished: [],
      unfinishedDismissed: {},
      unfinishedMore: 0,
      isLoading: false,
      isAuthenticated: false,
      storeAvailable: null,
      store: null,

      checkStore: () => statusChecks.run(),
      dismissUnfinished: (lines, more = false) => {
        // Dismissed for good, each line as it was shown (a later change of the same entry is another line), and the
        // number of those the record could not list when it was shown: the back end forgets them, so no later start
        // reports them again. Kept here too, for a status already asked.
        if (lines.length === 0 && !more) return;
        set((s) => ({
          unfinishedDismissed: { ...s.unfinishedDismissed, ...Object.fromEntries(lines.map((u) => [unfinishedLineId(u), true as const])) },
          ...(more ? { unfinishedMore: 0 } : {}),
        }));
        void desktopApi()?.secrets.dismissUnfinished(lines.map((u) => ({ entry: u.entry, at: u.at })), more).catch(() => {});
      },

      async loadUser() {
        set({ isLoading: true });
        try {
          await useAuthStore.getState().checkAuthStatus();
          const auth = useAuthStore.getState();
          const email = textField(auth.user?.email);
          if (!auth.isAuthenticated || !auth.user || !email) {
            set({ user: null, isAuthenticated: false });
            return;
          }
          let record: Record<string, unknown> | null = null;
          try {
            const reply = (await desktopApi()?.account.load()) as { success?: unknown; account?: unknown } | undefined;
            if (reply?.success === true && reply.account && typeof reply.account === "object") record = reply.account as Record<string, unknown>;
          } catch {
            record = null;
          }
          const now = useAuthStore.getState();
          if (!now.isAuthenticated || textField(now.user?.email) !== email) {
            set({ user: null, isAuthenticated: false });
            return;
          }
          const own = record && record.email === email ? record : null;
          set({
            user: {
              id: textField(own?.id) ?? email,
              email,
              name: textField(own?.name) ?? textField(auth.user.name) ?? "",
              avatar: textField(own?.avatar),
              createdAt: typeof own?.createdAt === "number" ? own.createdAt : Date.now(),
            },
            isAuthenticated: true,
          });
        } catch {
          set({ user: null, isAuthenticated: false });
        } finally {
          set({ isLoading: false });
        }
      },

      async updateProfile(name, avatar) {
        const user = get().user;
        if (!user) return { success: false, error: "Not authenticated" };
        const merged: Profile = { ...user, ...(name !== undefined ? { name } : {}), ...(avatar !== undefined ? { avatar } : {}) };
        try {
          await desktopApi()?.account.save(merged);
        } catch {
          // Not reported: the profile shows the new values until the next load.
        }
        set({ user: merged });
        return { success: true };
      },

      async logout() {
        await useAuthStore.getState().logout();
        set({ user: null, isAuthenticated: false });
      },

      async loadApiKeys() {
        await loads.run();
        // A value not read: the store's state says why on each line, and a
        // keyring that waits is asked again until it answers. A keyring that
        // was not answering and now gave the values is asked again too, so no
        // note says it has not answered once it has.
        if (get().unreadKeys.length > 0 || keyringUnsettled(get().store)) await get().checkStore();
      },

      addApiKey: (name, provider, key) => saveRecord(crypto.randomUUID(), name, provider, key),
      setApiKey: (id, name, provider, key) => saveRecord(id, name, provider, key),

      async removeApiKey(id) {
        try {
          const api = desktopApi();
          if (!api) throw new Error(DELETE_FAILED);
          const reply = await api.secrets.delete(SECRET_PREFIX + id);
          const pending = pendingText(reply);
          if (pending) {
            // The line stays, marked, until the keyring answers.
            set((s) => ({ pendingWrites: { ...s.pendingWrites, [id]: "delete" } }));
            return { success: false, pending };
          }
          if (!successOf(reply)) {
            // The keyring or the key list refused: the key stays saved, and the back end says why.
            const error = refusalText(reply);
            if (error) return { success: false, error };
            // No credential deleted: either the keyring refused (the key stays
            // saved) or it held none, and the key list dropped the name; only the
            // list tells which.
            if (await isListed(api, SECRET_PREFIX + id)) return { success: false, error: DELETE_FAILED };
          }
          set((s) => {
            const pendingWrites = { ...s.pendingWrites };
            delete pendingWrites[id];
            return { ...withoutKey(s, id), pendingWrites };
          });
          loads.invalidate();
          return { success: true };
        } catch (err) {
          return { success: false, error: rejectionText(err, DELETE_FAILED) };
        }
      },
    };
  });

export const useApiKeyStore = createApiKeyStore();
