// The credential store's state as the back end reports it, one source for the
// API Keys and MCP tabs: secrets_status and mcp_status both carry it as
// `credentialStore`.
import { useEffect, useRef } from "react";

export type CredentialStoreState = "available" | "unavailable" | "waiting" | "unknown";

export interface CredentialStoreStatus {
  state: CredentialStoreState;
  /** What to tell the user (what is wrong and what to do), null when all is well. */
  text: string | null;
}

const STATES: readonly CredentialStoreState[] = ["available", "unavailable", "waiting", "unknown"];

/** The `credentialStore` field of a status reply, or null when it has none. */
export function credentialStoreOf(reply: unknown): CredentialStoreStatus | null {
  const field = reply && typeof reply === "object" ? (reply as { credentialStore?: unknown }).credentialStore : undefined;
  if (!field || typeof field !== "object") return null;
  const { state, text } = field as { state?: unknown; text?: unknown };
  if (!STATES.includes(state as CredentialStoreState)) return null;
  return { state: state as CredentialStoreState, text: typeof text === "string" && text !== "" ? text : null };
}

/**
 * The sentence every place that keeps a secret shows for the store's state:
 * the back end's own words (what is wrong and what to do) whenever the store
 * cannot keep anything now, and nothing while it can or before it is known.
 */
export function credentialStoreNote(store: CredentialStoreStatus | null): string | null {
  if (!store || store.state === "available" || store.state === "unknown") return null;
  return store.text;
}

/** How often a tab asks again while the keyring waits for its password prompt. */
export const KEYRING_WAITING_POLL_MS = 3000;

/** Calls `refresh` now and then while `waiting` holds, so the tab follows the keyring's answer. */
export function useRefreshWhileWaiting(waiting: boolean, refresh: () => void): void {
  const latest = useRef(refresh);
  latest.current = refresh;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => latest.current(), KEYRING_WAITING_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting]);
}
