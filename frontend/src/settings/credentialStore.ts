// The credential store's state as the back end reports it, one source for the
// API Keys and MCP tabs: secrets_status and mcp_status both carry it as
// `credentialStore`.
import { useEffect, useRef } from "react";

/**
 * - available: the store keeps values now;
 * - locked: the keyring answers but is locked or not created yet; a save asks for its password (its prompt);
 * - waiting: a call is under way that the keyring has not answered (it shows its prompt, or hangs);
 * - unavailable: no credential store can be reached;
 * - unknown: not asked yet.
 */
export type CredentialStoreState = "available" | "locked" | "unavailable" | "waiting" | "unknown";

export interface CredentialStoreStatus {
  state: CredentialStoreState;
  /** What to tell the user (what is wrong and what to do), null when all is well. */
  text: string | null;
  /** True while the keyring shows its password prompt (the state is then "waiting"). */
  prompt: boolean;
}

const STATES: readonly CredentialStoreState[] = ["available", "locked", "unavailable", "waiting", "unknown"];

/** The `credentialStore` field of a status reply, or null when it has none. */
export function credentialStoreOf(reply: unknown): CredentialStoreStatus | null {
  const field = reply && typeof reply === "object" ? (reply as { credentialStore?: unknown }).credentialStore : undefined;
  if (!field || typeof field !== "object") return null;
  const { state, text, prompt } = field as { state?: unknown; text?: unknown; prompt?: unknown };
  if (!STATES.includes(state as CredentialStoreState)) return null;
  return {
    state: state as CredentialStoreState,
    text: typeof text === "string" && text !== "" ? text : null,
    prompt: state === "waiting" && prompt === true,
  };
}

/**
 * The sentence every place that keeps a secret shows for the store's state:
 * the back end's own words (what is wrong and what to do) whenever the store
 * cannot keep anything without the user now, and nothing while it can or
 * before it is known.
 */
export function credentialStoreNote(store: CredentialStoreStatus | null): string | null {
  if (!store || store.state === "available" || store.state === "unknown") return null;
  return store.text;
}

/**
 * Whether a tab asks again now and then: the keyring has not answered a call,
 * or it is locked (another program may unlock it, which the tab then notices).
 */
export const keyringUnsettled = (store: CredentialStoreStatus | null): boolean =>
  store?.state === "waiting" || store?.state === "locked";

/** How often a tab asks again while the keyring waits or is locked, or a write waits for it. */
export const KEYRING_WAITING_POLL_MS = 3000;
/** How often it asks while a call the user started waits, to say when the keyring shows its password prompt. */
export const KEYRING_PROMPT_POLL_MS = 500;

/** Calls `refresh` every `intervalMs` while `active` holds, so the tab follows the keyring's answer. */
export function useRefreshWhileWaiting(active: boolean, refresh: () => void, intervalMs = KEYRING_WAITING_POLL_MS): void {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => latest.current(), intervalMs);
    return () => clearInterval(timer);
  }, [active, intervalMs]);
}
