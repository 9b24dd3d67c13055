// Saved API keys whose values the keyring does not give (it waits for its
// password prompt, it is locked, no store, no value in it): the API Keys tab
// lists every saved name from the first moment, says what it knows of each
// value, and reads the keys again once the keyring can be read.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { FakeKeyring, type KeyringState } from "../test/fakeKeyring";
import { installFakeShell } from "../test/fakeShell";
import { KEYRING_TEXTS } from "../test/keyringTexts";
import { API_KEY_TEXTS, useApiKeyStore } from "./apiKeyStore";
import { KEYRING_WAITING_POLL_MS } from "./credentialStore";
import { SettingsPage } from "./SettingsPage";

type Args = Record<string, unknown>;

const WORK = JSON.stringify({ name: "Work", provider: "openai", key: "sk-work-12345678", createdAt: 1 });
const HOME = JSON.stringify({ name: "Home", provider: "anthropic", key: "sk-ant-87654321", createdAt: 2 });
// Long enough for the tab's own asks every few seconds on a busy machine.
const FOLLOWS = { timeout: KEYRING_WAITING_POLL_MS * 4 };

function renderTab() {
  render(<MemoryRouter><SettingsPage initialTab="apikeys" /></MemoryRouter>);
}
const badge = () => document.querySelector(".qv-settings__content .qv-badge")?.textContent ?? null;
const header = () => document.querySelector(".qv-settings__header p")!.textContent;
const unreadList = () => screen.queryByRole("list", { name: API_KEY_TEXTS.unreadTitle });
const unreadLines = () => Array.from(unreadList()?.querySelectorAll(".qv-api-key-line__date") ?? [], (e) => e.textContent);

describe("saved keys the keyring does not give", () => {
  it("are listed while the keyring waits, and read without leaving the page once it answers", async () => {
    const keyring = new FakeKeyring("waiting", { "apikey-w": WORK, "apikey-h": HOME });
    renderTab();

    await waitFor(() => expect(badge()).toBe("2"));
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    expect(within(unreadList()!).getAllByText(API_KEY_TEXTS.unreadName)).toHaveLength(2);
    await waitFor(() => expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadWaiting, API_KEY_TEXTS.unreadWaiting]));
    expect(screen.getByTestId("credential-store").textContent).toBe(KEYRING_TEXTS.waiting);

    // The user unlocks the keyring: the tab, asking on its own, reads the keys.
    keyring.set("available");
    const openai = await screen.findByRole("list", { name: "OpenAI" }, FOLLOWS);
    expect(within(openai).getByText("Work")).toBeTruthy();
    expect(within(openai).getByLabelText("Masked API key").textContent).toBe("•••• 5678");
    expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Home")).toBeTruthy();
    expect(unreadList()).toBeNull();
    expect(badge()).toBe("2");
    expect(header()).toBe("Provider keys for AI agents — stored encrypted.");
  });

  it.each([
    { name: "waiting", state: "waiting", text: KEYRING_TEXTS.waiting, line: API_KEY_TEXTS.unreadWaiting },
    { name: "locked", state: "locked", text: KEYRING_TEXTS.locked, line: API_KEY_TEXTS.unreadLocked },
    { name: "locked, its prompt closed", state: "locked", text: KEYRING_TEXTS.dismissed, line: API_KEY_TEXTS.unreadLocked },
    { name: "not created, its prompt closed", state: "locked", text: KEYRING_TEXTS.notCreated, line: API_KEY_TEXTS.unreadLocked },
    { name: "no store", state: "unavailable", text: KEYRING_TEXTS.noStore, line: API_KEY_TEXTS.unreadUnavailable },
  ] as Array<{ name: string; state: KeyringState; text: string; line: string }>)(
    "are listed with a true line when the store reads $name", async ({ state, text, line }) => {
      const keyring = new FakeKeyring("available", { "apikey-w": WORK });
      keyring.set(state, text);
      renderTab();
      await waitFor(() => expect(badge()).toBe("1"));
      expect(screen.queryByText("No saved keys yet")).toBeNull();
      await waitFor(() => expect(unreadLines()).toEqual([line]));
      expect(screen.getByTestId("credential-store").textContent).toBe(text);
      expect(screen.queryByLabelText("Masked API key")).toBeNull();
    });

  it("a key the keyring holds no value for says so beside the keys read, and can be removed", async () => {
    // A save that never reached the keyring (the program ended while it hung): listed, no value.
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.index.add("apikey-gone");
    renderTab();
    const missingList = () => screen.queryByRole("list", { name: API_KEY_TEXTS.missingTitle });
    await waitFor(() => expect(missingList()?.textContent).toContain(API_KEY_TEXTS.unreadMissing));
    expect(unreadList()).toBeNull();
    expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy();
    expect(badge()).toBe("2");

    fireEvent.click(screen.getByRole("button", { name: `Remove ${API_KEY_TEXTS.unreadName}` }));
    fireEvent.click(within(missingList()!).getByRole("button", { name: "Remove" }));
    // No value to delete: the back end answers false and drops the name from the list, so the key is gone.
    expect(await screen.findByText(`Removed ${API_KEY_TEXTS.unreadName}.`)).toBeTruthy();
    expect(keyring.index.has("apikey-gone")).toBe(false);
    expect(missingList()).toBeNull();
    expect(badge()).toBe("1");
  });

  it("a removal the locked keyring refuses keeps the line and gives the back end's sentence", async () => {
    const keyring = new FakeKeyring("available", { "apikey-h": HOME });
    keyring.set("locked", KEYRING_TEXTS.dismissed);
    renderTab();
    await waitFor(() => expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadLocked]));
    fireEvent.click(screen.getByRole("button", { name: `Remove ${API_KEY_TEXTS.unreadName}` }));
    fireEvent.click(within(unreadList()!).getByRole("button", { name: "Remove" }));
    // A removal's words, in the refusal and in the store's note above the list.
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(KEYRING_TEXTS.dismissedDelete));
    expect(screen.getByTestId("credential-store").textContent).toBe(KEYRING_TEXTS.dismissedDelete);
    expect(keyring.index.has("apikey-h")).toBe(true);
    expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadLocked]);
    expect(badge()).toBe("1");
  });

  it("are read once a save answers the keyring's prompt after it was closed", async () => {
    const keyring = new FakeKeyring("available", { "apikey-h": HOME });
    keyring.set("locked", KEYRING_TEXTS.dismissed);
    keyring.holdWrites = true;
    renderTab();
    await waitFor(() => expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadLocked]));

    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Work" } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-work-12345678" } });
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(keyring.heldCount).toBe(1));
    keyring.answer("unlock");
    expect(await screen.findByText(API_KEY_TEXTS.saved)).toBeTruthy();
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Home")).toBeTruthy());
    expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy();
    expect(unreadList()).toBeNull();
    expect(badge()).toBe("2");
  });

  it("are read once another program unlocks the locked keyring, without leaving the page", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.set("locked", KEYRING_TEXTS.dismissed);
    renderTab();
    await waitFor(() => expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadLocked]));
    expect(header()).toBe(API_KEY_TEXTS.lockedDescription);

    keyring.set("available");
    await waitFor(() => expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy(), FOLLOWS);
    expect(screen.queryByTestId("credential-store")).toBeNull();
    expect(header()).toBe("Provider keys for AI agents — stored encrypted.");
  });
});

describe("the saved names", () => {
  it("show from the first moment: no count and no empty state before the list answers, every name once it does", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK, "apikey-h": HOME });
    let answerList!: () => void;
    const reads = new Map<string, () => void>();
    keyring.shell
      .on("secrets_list", () => new Promise((resolve) => (answerList = () => resolve([...keyring.index].sort()))))
      .on("secrets_load", ({ key }: Args) => new Promise((resolve) => reads.set(key as string, () => resolve(keyring.load(key as string)))));
    renderTab();
    await waitFor(() => expect(keyring.shell.callsOf("secrets_list")).toHaveLength(1));
    // The list has not answered: nothing claims there are no keys.
    expect(badge()).toBeNull();
    expect(screen.queryByText("No saved keys yet")).toBeNull();

    answerList();
    // The values wait for the keyring; the names do not.
    await waitFor(() => expect(badge()).toBe("2"));
    expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadReading, API_KEY_TEXTS.unreadReading]);
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    await waitFor(() => expect(reads.size).toBe(2));

    // Each value shows as its read answers.
    reads.get("apikey-w")!();
    await waitFor(() => expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy());
    expect(unreadLines()).toEqual([API_KEY_TEXTS.unreadReading]);
    expect(badge()).toBe("2");
    reads.get("apikey-h")!();
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Home")).toBeTruthy());
    expect(unreadList()).toBeNull();
  });

  it("a key list that cannot be read says why, instead of claiming there are no keys", async () => {
    const problem = "the list of secret names /h/secrets-index.json could not be read (Permission denied); it was not changed";
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.listRejection = problem;
    renderTab();
    const shown = await screen.findByTestId("key-list-error");
    expect(shown.textContent).toContain(problem);
    expect(shown.getAttribute("role")).toBe("alert");
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    expect(badge()).toBeNull();

    // Readable again: the next load lists the keys and the error goes.
    keyring.listRejection = null;
    await useApiKeyStore.getState().loadApiKeys();
    await waitFor(() => expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy());
    expect(screen.queryByTestId("key-list-error")).toBeNull();
    expect(badge()).toBe("1");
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
      .on("secrets_status", { success: true, available: true, credentialStore: { state: "available", text: null, prompt: false }, writes: [] })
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
