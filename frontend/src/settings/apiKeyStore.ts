// Provider API keys kept in the credential store (one secret per key,
// "apikey-<id>"), and the signed-in profile the Account tab shows.
import { create } from "zustand";
import { desktopApi, rejectionText, type DesktopApi } from "../bridge/desktopBridge";
import { useAuthStore } from "../stores/authStore";
import { credentialStoreOf, type CredentialStoreStatus } from "./credentialStore";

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
  unreadTitle: "Not read from the keyring",
  unreadName: "Saved key",
  unreadWaiting: "Its name, provider and key show once the keyring answers.",
  unreadUnavailable: "Its name, provider and key show once the keyring can be read.",
  unreadFailed: "Its value could not be read from the keyring.",
  listFailed: "The saved keys cannot be listed",
} as const;

/**
 * What the line of a saved key whose value was not read says in place of its
 * details, for the store's state: the key list needs no keyring, the value
 * (name, provider, key) does.
 */
export function unreadKeyText(store: CredentialStoreStatus | null): string {
  if (store?.state === "waiting") return API_KEY_TEXTS.unreadWaiting;
  if (store?.state === "unavailable") return API_KEY_TEXTS.unreadUnavailable;
  return API_KEY_TEXTS.unreadFailed;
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

interface ApiKeyState {
  user: Profile | null;
  apiKeys: ApiKeyRecord[];
  /** Ids of the saved keys whose value the last load did not get (a locked or waiting keyring, an entry gone). */
  unreadKeys: string[];
  /** Why the key list could not be read at the last load (the back end's text), or null: never shown as empty. */
  listError: string | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  /** Whether a credential store can be reached, as last asked; null when not known. */
  storeAvailable: boolean | null;
  /** The credential store's state and what to tell the user, as last asked; null when not known. */
  store: CredentialStoreStatus | null;
}
interface ApiKeyActions {
  checkStore(): Promise<void>;
  loadUser(): Promise<void>;
  updateProfile(name?: string, avatar?: string): Promise<Outcome>;
  logout(): Promise<void>;
  loadApiKeys(): Promise<void>;
  addApiKey(name: string, provider: ApiKeyProvider, key: string): Promise<Outcome>;
  removeApiKey(id: string): Promise<Outcome>;
}

/**
 * Every saved key: the names from `secrets_list`, which needs no keyring, and
 * each value read side by side (a waiting keyring makes each read wait). A
 * value not given leaves its id unread. A list the back end cannot read gives
 * its reason (the keys shown stay as they were); null when the load failed
 * without one.
 */
async function readSavedKeys(): Promise<Pick<ApiKeyState, "apiKeys" | "unreadKeys" | "listError"> | Pick<ApiKeyState, "listError"> | null> {
  try {
    const api = desktopApi();
    if (!api) return null;
    let names: unknown;
    try {
      names = await api.secrets.list();
    } catch (err) {
      return { listError: rejectionText(err, API_KEY_TEXTS.listFailed) };
    }
    if (!Array.isArray(names)) return null;
    const ids = names
      .filter((n): n is string => typeof n === "string" && n.startsWith(SECRET_PREFIX))
      .map((n) => n.slice(SECRET_PREFIX.length));
    const values = await Promise.all(
      ids.map(async (id) => {
        try {
          const reply = (await api.secrets.load(SECRET_PREFIX + id)) as { success?: unknown; value?: unknown } | null;
          return reply?.success === true && typeof reply.value === "string" ? reply.value : null;
        } catch {
          return null;
        }
      }),
    );
    const apiKeys: ApiKeyRecord[] = [];
    const unreadKeys: string[] = [];
    ids.forEach((id, i) => {
      const value = values[i];
      if (value === null) unreadKeys.push(id);
      else apiKeys.push(recordFromSecret(id, value));
    });
    return { apiKeys, unreadKeys, listError: null };
  } catch {
    return null;
  }
}

/** Whether the key list holds `name`; true when the list cannot be read. */
async function isListed(api: DesktopApi, name: string): Promise<boolean> {
  try {
    const names = await api.secrets.list();
    return !Array.isArray(names) || names.includes(name);
  } catch {
    return true;
  }
}

/** A keyring that could not be read and now can: the keys are read again. */
const becameReadable = (before: CredentialStoreStatus | null, now: CredentialStoreStatus | null) =>
  now?.state === "available" && (before?.state === "waiting" || before?.state === "unavailable");

export const createApiKeyStore = () => {
  // One load at a time. A load asked for while one runs (the keyring answered,
  // a key was added or removed) makes the running one's result stale: it is
  // dropped and the keys are read again.
  let loading: Promise<void> | null = null;
  let again = false;
  return create<ApiKeyState & ApiKeyActions>()((set, get) => ({
    user: null,
    apiKeys: [],
    unreadKeys: [],
    listError: null,
    isLoading: false,
    isAuthenticated: false,
    storeAvailable: null,
    store: null,

    async checkStore() {
      try {
        const reply = (await desktopApi()?.secrets.status()) as { success?: unknown; available?: unknown } | undefined;
        if (reply?.success === true && typeof reply.available === "boolean") {
          const before = get().store;
          const store = credentialStoreOf(reply);
          set({ storeAvailable: reply.available, store });
          if (becameReadable(before, store)) void get().loadApiKeys();
        }
      } catch {
        // Not known: the page says what it said before.
      }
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

    loadApiKeys() {
      if (loading) {
        again = true;
        return loading;
      }
      loading = (async () => {
        let unread = false;
        do {
          again = false;
          const read = await readSavedKeys();
          // Failed: the list stays as it was (with the reason, when the back end gave one).
          if (read && !again) {
            set(read);
            unread = "unreadKeys" in read && read.unreadKeys.length > 0;
          }
        } while (again);
        loading = null;
        // A value not read: the store's state says why on each line, and a
        // keyring that waits is asked again until it answers.
        if (unread) await get().checkStore();
      })();
      return loading;
    },

    async addApiKey(name, provider, key) {
      const id = crypto.randomUUID();
      const createdAt = Date.now();
      try {
        const api = desktopApi();
        if (!api) throw new Error(SAVE_FAILED);
        const reply = await api.secrets.save(SECRET_PREFIX + id, JSON.stringify({ name, provider, key, createdAt }));
        if (!successOf(reply)) return { success: false, error: refusalText(reply) ?? SAVE_FAILED };
        set((s) => ({ apiKeys: [...s.apiKeys, { id, name, provider, key, createdAt }] }));
        if (loading) again = true;
        return { success: true };
      } catch (err) {
        return { success: false, error: rejectionText(err, SAVE_FAILED) };
      }
    },

    async removeApiKey(id) {
      try {
        const api = desktopApi();
        if (!api) throw new Error("Secure storage delete failed");
        const reply = await api.secrets.delete(SECRET_PREFIX + id);
        // No credential deleted: either the keyring refused (the key stays
        // saved) or it held none, and the key list dropped the name; only the
        // list tells which.
        if (!successOf(reply) && (await isListed(api, SECRET_PREFIX + id))) {
          return { success: false, error: "Secure storage delete failed" };
        }
        set((s) => ({ apiKeys: s.apiKeys.filter((k) => k.id !== id), unreadKeys: s.unreadKeys.filter((k) => k !== id) }));
        if (loading) again = true;
        return { success: true };
      } catch (err) {
        return { success: false, error: rejectionText(err, "Secure storage delete failed") };
      }
    },
  }));
};

export const useApiKeyStore = createApiKeyStore();
