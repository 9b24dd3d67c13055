// Saved API keys whose values the keyring does not give (it waits for its
// password prompt, its prompt was closed, no store, an entry gone): the API
// Keys tab lists every saved name all the same, says what it knows of each
// value, and reads the keys again once the keyring can be read.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { API_KEY_TEXTS, useApiKeyStore } from "./apiKeyStore";
import { KEYRING_WAITING_POLL_MS } from "./credentialStore";
import { SettingsPage } from "./SettingsPage";

type Args = Record<string, unknown>;
type Store = { state: "available" | "unavailable" | "waiting" | "unknown"; text: string | null };

// The back end's sentences (src/platform/keychain.hpp).
const WAITING = "The keyring has not answered: if it shows a password prompt, answer it (unlock or create the keyring); " +
  "if it shows none, restart the keyring. Then try again.";
const DISMISSED = "The keyring's password prompt was closed without an answer, so nothing can be kept in it: try " +
  "again and answer the prompt (unlock or create the keyring).";
const NO_STORE = "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's " +
  "Secret Service, then try again.";
const AVAILABLE: Store = { state: "available", text: null };

const WORK = JSON.stringify({ name: "Work", provider: "openai", key: "sk-work-12345678", createdAt: 1 });
const HOME = JSON.stringify({ name: "Home", provider: "anthropic", key: "sk-ant-87654321", createdAt: 2 });

/**
 * The secrets commands as the back end answers them: the list from the index
 * file whatever the keyring does; a value only while the keyring can be read
 * and holds it ({success:false, value:null} for every other case); a save that
 * unlocks a keyring whose prompt was closed (the user answers the save's prompt).
 */
function keyringShell(initial: Store, values: Record<string, string>) {
  const keyring = { store: initial };
  const stored = new Map(Object.entries(values));
  const index = new Set(stored.keys());
  const shell = installFakeShell()
    .on("secrets_list", () => [...index].sort())
    .on("secrets_status", () => ({ success: true, available: keyring.store.state === "available", credentialStore: keyring.store }))
    .on("secrets_load", ({ key }: Args) =>
      keyring.store.state === "available" && stored.has(key as string)
        ? { success: true, value: stored.get(key as string)! }
        : { success: false, value: null })
    .on("secrets_save", ({ key, value }: Args) => {
      keyring.store = AVAILABLE;
      stored.set(key as string, value as string);
      index.add(key as string);
      return { success: true };
    })
    .on("secrets_delete", ({ key }: Args) => {
      const deleted = keyring.store.state === "available" && stored.delete(key as string);
      if (deleted || keyring.store.state === "available") index.delete(key as string);
      return { success: deleted };
    });
  return { shell, keyring, stored, index };
}

function renderTab() {
  render(<MemoryRouter><SettingsPage initialTab="apikeys" /></MemoryRouter>);
}
const badge = () => document.querySelector(".qv-badge")!.textContent;
const unreadList = () => screen.queryByRole("list", { name: API_KEY_TEXTS.unreadTitle });

describe("saved keys the keyring does not give", () => {
  it("are listed while the keyring waits, and read without leaving the page once it answers", async () => {
    const { keyring } = keyringShell({ state: "waiting", text: WAITING }, { "apikey-w": WORK, "apikey-h": HOME });
    renderTab();

    await waitFor(() => expect(badge()).toBe("2"));
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    expect(within(unreadList()!).getAllByText(API_KEY_TEXTS.unreadName)).toHaveLength(2);
    expect(within(unreadList()!).getAllByText(API_KEY_TEXTS.unreadWaiting)).toHaveLength(2);
    expect(screen.getByTestId("credential-store").textContent).toBe(WAITING);

    // The user unlocks the keyring: the tab, asking on its own, reads the keys.
    keyring.store = AVAILABLE;
    const openai = await screen.findByRole("list", { name: "OpenAI" }, { timeout: KEYRING_WAITING_POLL_MS + 2000 });
    expect(within(openai).getByText("Work")).toBeTruthy();
    expect(within(openai).getByLabelText("Masked API key").textContent).toBe("•••• 5678");
    expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Home")).toBeTruthy();
    expect(unreadList()).toBeNull();
    expect(badge()).toBe("2");
    expect(document.querySelector(".qv-settings__header p")!.textContent).toBe("Provider keys for AI agents — stored encrypted.");
  });

  it.each([
    { name: "waiting", store: { state: "waiting", text: WAITING } as Store, line: API_KEY_TEXTS.unreadWaiting },
    { name: "prompt closed", store: { state: "unavailable", text: DISMISSED } as Store, line: API_KEY_TEXTS.unreadUnavailable },
    { name: "no store", store: { state: "unavailable", text: NO_STORE } as Store, line: API_KEY_TEXTS.unreadUnavailable },
  ])("are listed with a true line when the store reads $name", async ({ store, line }) => {
    keyringShell(store, { "apikey-w": WORK });
    renderTab();
    await waitFor(() => expect(badge()).toBe("1"));
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    await waitFor(() => expect(within(unreadList()!).getByText(line)).toBeTruthy());
    expect(screen.queryByLabelText("Masked API key")).toBeNull();
  });

  it("an entry gone from a readable keyring is listed beside the keys read, and can be removed", async () => {
    const { stored, index } = keyringShell(AVAILABLE, { "apikey-w": WORK, "apikey-gone": HOME });
    stored.delete("apikey-gone");
    renderTab();
    await waitFor(() => expect(within(unreadList()!).getByText(API_KEY_TEXTS.unreadFailed)).toBeTruthy());
    expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy();
    expect(badge()).toBe("2");

    fireEvent.click(screen.getByRole("button", { name: `Remove ${API_KEY_TEXTS.unreadName}` }));
    fireEvent.click(within(unreadList()!).getByRole("button", { name: "Remove" }));
    // No credential to delete: the back end answers false and drops the name from the list, so the key is gone.
    expect(await screen.findByText(`Removed ${API_KEY_TEXTS.unreadName}.`)).toBeTruthy();
    expect(index.has("apikey-gone")).toBe(false);
    expect(unreadList()).toBeNull();
    expect(badge()).toBe("1");
  });

  it("a removal the locked keyring refuses keeps the line and says so", async () => {
    const { index } = keyringShell({ state: "unavailable", text: DISMISSED }, { "apikey-h": HOME });
    renderTab();
    await waitFor(() => expect(unreadList()).not.toBeNull());
    fireEvent.click(screen.getByRole("button", { name: `Remove ${API_KEY_TEXTS.unreadName}` }));
    fireEvent.click(within(unreadList()!).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(API_KEY_TEXTS.removeFailed));
    expect(index.has("apikey-h")).toBe(true);
    expect(within(unreadList()!).getByText(API_KEY_TEXTS.unreadUnavailable)).toBeTruthy();
    expect(badge()).toBe("1");
  });

  it("are read once a save answers the keyring's prompt after it was closed", async () => {
    const { keyring } = keyringShell({ state: "unavailable", text: DISMISSED }, { "apikey-h": HOME });
    renderTab();
    await waitFor(() => expect(within(unreadList()!).getByText(API_KEY_TEXTS.unreadUnavailable)).toBeTruthy());

    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Work" } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-work-12345678" } });
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    expect(await screen.findByText(API_KEY_TEXTS.saved)).toBeTruthy();
    expect(keyring.store).toBe(AVAILABLE);
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Home")).toBeTruthy());
    expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy();
    expect(unreadList()).toBeNull();
    expect(badge()).toBe("2");
  });
});

describe("loading the saved keys", () => {
  it("drops a load overtaken by a newer one, so a read that failed earlier never hides the keys", async () => {
    // The first load's read waits (a keyring at its prompt) and fails after the
    // keyring answered and a second load read the key.
    let releaseFirst!: () => void;
    let reads = 0;
    installFakeShell()
      .on("secrets_list", ["apikey-w"])
      .on("secrets_status", { success: true, available: true, credentialStore: AVAILABLE })
      .on("secrets_load", () => {
        reads += 1;
        if (reads === 1) return new Promise((resolve) => (releaseFirst = () => resolve({ success: false, value: null })));
        return { success: true, value: WORK };
      });
    const first = useApiKeyStore.getState().loadApiKeys();
    await waitFor(() => expect(reads).toBe(1));
    const second = useApiKeyStore.getState().loadApiKeys();
    // The first read answers last, after anything the second could do by itself.
    await new Promise((resolve) => setTimeout(resolve, 50));
    releaseFirst();
    await Promise.all([first, second]);
    expect(useApiKeyStore.getState().apiKeys.map((k) => k.name)).toEqual(["Work"]);
    expect(useApiKeyStore.getState().unreadKeys).toEqual([]);
  });
});
