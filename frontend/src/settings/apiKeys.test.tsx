import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { useUpdateStore, type UpdateStatus } from "../stores/updateStore";
import { FakeKeyring } from "../test/fakeKeyring";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { KEYRING_TEXTS } from "../test/keyringTexts";
import { API_KEY_TEXTS, maskKey, recordFromSecret, useApiKeyStore, validateApiKeyInput } from "./apiKeyStore";
import { AboutTab, updateLabel } from "./tabs/AboutTab";
import { AccountTab, avatarText } from "./tabs/AccountTab";
import { SettingsPage } from "./SettingsPage";
import { ApiKeysTab } from "./tabs/ApiKeysTab";
import { CLEAR_ALL_QUESTION, clearAllData } from "./tabs/SystemTab";

type Args = Record<string, unknown>;

const NO_STORE_SENTENCE =
  "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's Secret Service, then try again.";

/** A fake credential store behind the secrets commands, answering as the back end does. */
function secretsShell(initial: Record<string, string> = {}): { shell: FakeShell; stored: Map<string, string> } {
  const stored = new Map(Object.entries(initial));
  const shell = installFakeShell()
    .on("secrets_list", () => [...stored.keys()].sort())
    .on("secrets_load", ({ key }: Args) => (stored.has(key as string) ? { success: true, value: stored.get(key as string)! } : { success: false, value: null, missing: true }))
    .on("secrets_save", ({ key, value }: Args) => {
      stored.set(key as string, value as string);
      return { success: true };
    })
    .on("secrets_delete", ({ key }: Args) => ({ success: stored.delete(key as string) }));
  return { shell, stored };
}

/** The back end's refusal of a secret longer than the credential store holds. */
const TOO_LONG = "Secret value is too long: the OS keychain stores at most 1280 characters";

describe("key input", () => {
  const long = (n: number) => "k".repeat(n);
  it.each([
    ["trailing line break trimmed", "Work", "sk-abc\n", { name: "Work", key: "sk-abc" }],
    ["surrounding spaces trimmed", "  Work ", "  sk-abc  ", { name: "Work", key: "sk-abc" }],
    ["inner space refused", "Work", "sk ab", { error: API_KEY_TEXTS.invalid }],
    ["inner line break refused", "Work", "sk\nab", { error: API_KEY_TEXTS.invalid }],
    ["control character refused", "Work", "sk\u0001ab", { error: API_KEY_TEXTS.invalid }],
    ["blank name", "  ", "sk-abc", { error: API_KEY_TEXTS.blank }],
    ["blank key", "Work", "\n", { error: API_KEY_TEXTS.blank }],
    ["80-character name", long(80), "sk", { name: long(80), key: "sk" }],
    ["81-character name", long(81), "sk", { error: API_KEY_TEXTS.invalid }],
    ["8192-character key", "Work", long(8192), { name: "Work", key: long(8192) }],
    ["8193-character key", "Work", long(8193), { error: API_KEY_TEXTS.invalid }],
  ])("%s", (_case, name, key, expected) => {
    expect(validateApiKeyInput(name, key)).toEqual(expected);
  });

  it.each([
    ["12345678", "••••••••"],
    ["123456789", "•••• 6789"],
    ["abc", "••••••••"],
    ["sk-proj-abcdefgh", "•••• efgh"],
  ])("%s is shown as %s", (key, shown) => {
    expect(maskKey(key)).toBe(shown);
  });

  it.each([
    ["a saved record", '{"name":"Work","provider":"anthropic","key":"sk-1","createdAt":5}', { name: "Work", provider: "anthropic", key: "sk-1", createdAt: 5 }],
    ["a raw value", "sk-raw-value", { name: "API Key", provider: "custom", key: "sk-raw-value", createdAt: 99 }],
    ["a number-like raw key", "12345678", { name: "API Key", provider: "custom", key: "12345678", createdAt: 99 }],
    ["an unknown provider", '{"name":"X","provider":"other","key":"k","createdAt":1}', { name: "X", provider: "custom", key: "k", createdAt: 1 }],
    ["a record naming another id", '{"id":"other","name":"X","provider":"google","key":"k","createdAt":1}', { name: "X", provider: "google", key: "k", createdAt: 1 }],
  ])("%s is listed", (_case, value, expected) => {
    expect(recordFromSecret("id-1", value, 99)).toEqual({ id: "id-1", ...expected });
  });
});

describe("ApiKeyStore", () => {
  it("saves each key as its own secret in field order and lists only apikey- secrets", async () => {
    const { stored } = secretsShell({ "other-secret": "x", "apikey-old": "raw-old-key", "apikey-gone": "" });
    stored.delete("apikey-gone");
    const store = useApiKeyStore.getState();
    expect(await store.addApiKey("Work", "openai", "sk-work")).toEqual({ success: true });
    const [name] = [...stored.keys()].filter((k) => k.startsWith("apikey-") && k !== "apikey-old");
    const id = name.slice("apikey-".length);
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(Object.keys(JSON.parse(stored.get(name)!))).toEqual(["name", "provider", "key", "createdAt"]);
    await store.loadApiKeys();
    const keys = useApiKeyStore.getState().apiKeys;
    expect(keys.map((k) => [k.id, k.name, k.provider])).toEqual([
      ["old", "API Key", "custom"],
      [id, "Work", "openai"],
    ].sort((a, b) => ("apikey-" + a[0] < "apikey-" + b[0] ? -1 : 1)));
    expect(await store.removeApiKey(id)).toEqual({ success: true });
    expect(stored.has(name)).toBe(false);
    expect(useApiKeyStore.getState().apiKeys.map((k) => k.id)).toEqual(["old"]);
  });

  it("reports refused saves with the back end's reason, refused deletes, and keeps the list", async () => {
    installFakeShell()
      .on("secrets_save", { success: false, error: TOO_LONG })
      .on("secrets_delete", { success: false });
    useApiKeyStore.setState({ apiKeys: [{ id: "a", name: "A", provider: "openai", key: "k", createdAt: 1 }] });
    expect(await useApiKeyStore.getState().addApiKey("B", "openai", "k")).toEqual({ success: false, error: TOO_LONG });
    expect(await useApiKeyStore.getState().removeApiKey("a")).toEqual({ success: false, error: "Secure storage delete failed" });
    expect(useApiKeyStore.getState().apiKeys).toHaveLength(1);
  });

  it("a machine without a credential store gets the back end's sentence in the tab, not \"try again\"", async () => {
    const sentence =
      "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's Secret Service, then try again.";
    installFakeShell().on("secrets_save", { success: false, error: sentence }).on("secrets_list", []);
    expect(await useApiKeyStore.getState().addApiKey("B", "openai", "k")).toEqual({ success: false, error: sentence });
    render(<ApiKeysTab />);
    fireEvent.click(screen.getByRole("button", { name: "Add key" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Work" } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    expect((await screen.findByRole("alert")).textContent).toBe(sentence);
  });

  it("says before a save, in the header and the form, when no credential store can be reached", async () => {
    let available = false;
    secretsShell().shell.on("secrets_status", () => ({
      success: true, available, writes: [],
      credentialStore: available ? { state: "available", text: null, prompt: false } : { state: "unavailable", text: NO_STORE_SENTENCE, prompt: false },
    }));
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
      </MemoryRouter>,
    );
    const header = () => document.querySelector(".qv-settings__header p")!.textContent;
    await waitFor(() => expect(header()).toBe(API_KEY_TEXTS.noStoreDescription));
    expect(header()).not.toMatch(/encrypted/i);
    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    const form = screen.getByRole("form", { name: "Add API key" });
    expect(within(form).getByRole("note").textContent).toBe(NO_STORE_SENTENCE);
    expect(form.textContent).not.toMatch(/encrypted/i);

    // A keyring unlocked meanwhile: opening the form asks again.
    fireEvent.click(within(form).getByRole("button", { name: "Cancel" }));
    available = true;
    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    await waitFor(() => expect(screen.getByRole("form", { name: "Add API key" }).textContent).toContain(API_KEY_TEXTS.stored));
    expect(header()).toBe("Provider keys for AI agents — stored encrypted.");
  });

  it("a failing list leaves the keys as they were", async () => {
    installFakeShell().reject("secrets_list", "store locked");
    const keys = [{ id: "a", name: "A", provider: "openai" as const, key: "k", createdAt: 1 }];
    useApiKeyStore.setState({ apiKeys: keys });
    await useApiKeyStore.getState().loadApiKeys();
    expect(useApiKeyStore.getState().apiKeys).toBe(keys);
  });
});

describe("API Keys tab", () => {
  const open = () => fireEvent.click(screen.getByRole("button", { name: "Add key" }));
  const fill = (name: string, key: string) => {
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: name } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: key } });
  };

  it("says why the key list cannot be read in place of \"No saved keys yet\", and lists the keys once it can be", async () => {
    // The back end's rejection when something other than a small plain file sits where the list goes.
    const reason =
      "Error: the list of secret names /home/u/.local/share/dev.quorvelle.app/secrets-index.json is a FIFO, not a plain file: it is neither read nor changed until it is moved away";
    const { shell } = secretsShell({ "apikey-a": JSON.stringify({ name: "Work", provider: "openai", key: "sk-123456789", createdAt: 1 }) });
    shell.reject("secrets_list", reason);
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
      </MemoryRouter>,
    );
    expect(await screen.findByText(reason)).toBeTruthy();
    expect(screen.getByText(API_KEY_TEXTS.listFailedTitle)).toBeTruthy();
    expect(screen.queryByText("No saved keys yet")).toBeNull();

    // Moved away: the next load lists the keys and the reason goes.
    shell.on("secrets_list", ["apikey-a"]);
    await act(() => useApiKeyStore.getState().loadApiKeys());
    expect(screen.queryByText(reason)).toBeNull();
    expect(screen.getByText("Work")).toBeTruthy();
  });

  it("says the key list is damaged and was kept while the keyring is locked, and that it was rebuilt and where the damaged one was kept once it is unlocked", async () => {
    // The back end's words: the list cannot be rebuilt from the names of a locked keyring, then it was.
    const list = "/home/u/.local/share/dev.quorvelle.app/secrets-index.json";
    const kept =
      `Error: the list of secret names ${list} is damaged (it is not JSON); it was kept as it is, since the names of the keys the keyring holds cannot be listed now. ${KEYRING_TEXTS.locked} Unlocking the keyring lets Quorvelle rebuild the list from them.`;
    const rebuilt =
      `The list of saved key names, ${list}, was damaged (it is not JSON), so it was rebuilt from the keys the keyring holds. The damaged list was kept as ${list}.corrupt-20250301T101500Z.`;
    const keyring = new FakeKeyring("locked", { "apikey-a": JSON.stringify({ name: "Work", provider: "openai", key: "sk-123456789", createdAt: 1 }) });
    keyring.listRejection = kept;
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
      </MemoryRouter>,
    );
    expect(within(await screen.findByTestId("key-list-error")).getByText(kept)).toBeTruthy();
    expect(screen.getByText(API_KEY_TEXTS.listFailedTitle)).toBeTruthy();
    expect(screen.queryByText("No saved keys yet")).toBeNull();
    expect(screen.queryByTestId("key-list-notice")).toBeNull();

    // Unlocked: the list was rebuilt; the tab lists the key and says what happened.
    keyring.set("available");
    keyring.listRejection = null;
    keyring.listNotice = rebuilt;
    await act(() => useApiKeyStore.getState().loadApiKeys());
    expect(screen.queryByTestId("key-list-error")).toBeNull();
    const notice = screen.getByTestId("key-list-notice");
    expect(within(notice).getByText(API_KEY_TEXTS.listRebuiltTitle)).toBeTruthy();
    expect(within(notice).getByText(rebuilt)).toBeTruthy();
    expect(await screen.findByText("Work")).toBeTruthy();
  });

  it("adds a pasted key with a trailing line break, lists it masked under its provider, and removes it after asking", async () => {
    const { stored } = secretsShell();
    await useApiKeyStore.getState().loadApiKeys();
    render(<ApiKeysTab />);
    expect(screen.getByText("No saved keys yet")).toBeTruthy();
    open();
    const form = screen.getByRole("form", { name: "Add API key" });
    expect((within(form).getByRole("combobox", { name: "Provider" }) as HTMLSelectElement).value).toBe("openai");
    expect(screen.getByRole("button", { name: "Add key" })).toHaveProperty("disabled", true);
    fireEvent.change(within(form).getByRole("combobox", { name: "Provider" }), { target: { value: "anthropic" } });
    fill("Personal", "sk-ant-123456789\n");
    fireEvent.click(within(form).getByRole("button", { name: "Save key" }));
    expect(await screen.findByText(API_KEY_TEXTS.saved)).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Add API key" })).toBeNull();
    const value = JSON.parse([...stored.values()][0]);
    expect(value).toMatchObject({ name: "Personal", provider: "anthropic", key: "sk-ant-123456789" });
    const group = screen.getByRole("list", { name: "Anthropic" });
    expect(within(group).getByLabelText("Masked API key").textContent).toBe("•••• 6789");
    expect(screen.getByText("Claude models · 1 saved")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Remove Personal" }));
    expect(within(group).getByText("Remove key?")).toBeTruthy();
    fireEvent.click(within(group).getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Removed Personal.")).toBeTruthy();
    expect(stored.size).toBe(0);
  });

  it("refuses an inner space without saving, and a failed save keeps the form open with the back end's reason", async () => {
    const { shell } = secretsShell();
    render(<ApiKeysTab />);
    open();
    fill("Work", "sk abc");
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    expect((await screen.findByRole("alert")).textContent).toBe(API_KEY_TEXTS.invalid);
    expect(shell.callsOf("secrets_save")).toEqual([]);
    // A key the form accepts but the credential store cannot hold: the back end says why.
    shell.on("secrets_save", { success: false, error: TOO_LONG });
    fill("Work", `sk-${"a".repeat(2000)}`);
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(TOO_LONG));
    expect(screen.getByRole("form", { name: "Add API key" })).toBeTruthy();
    // A failure that comes without a reason asks to try again.
    shell.reject("secrets_save", "");
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(API_KEY_TEXTS.saveFailed));
  });

  it("Save is disabled while a field is blank; Escape cancels, clears and hides the key again", () => {
    secretsShell();
    render(<ApiKeysTab />);
    fireEvent.click(screen.getByRole("button", { name: "Add Google key" }));
    expect((screen.getByRole("combobox", { name: "Provider" }) as HTMLSelectElement).value).toBe("google");
    expect(screen.getByRole("button", { name: "Save key" })).toHaveProperty("disabled", true);
    fill("Work", "sk");
    fireEvent.click(screen.getByRole("button", { name: "Show API key" }));
    expect(screen.getByLabelText("API key").getAttribute("type")).toBe("text");
    fireEvent.keyDown(screen.getByLabelText("API key"), { key: "Escape" });
    expect(screen.queryByRole("form", { name: "Add API key" })).toBeNull();
    open();
    expect((screen.getByRole("textbox", { name: "Name" }) as HTMLInputElement).value).toBe("");
    expect(screen.getByLabelText("API key").getAttribute("type")).toBe("password");
  });

  it("one removal question at a time, and a failed removal says so", async () => {
    // The keyring refuses the delete: both keys stay saved and listed.
    const { shell } = secretsShell({ "apikey-a": "12345678", "apikey-b": "123456789" });
    useApiKeyStore.setState({
      apiKeys: [
        { id: "a", name: "First", provider: "openai", key: "12345678", createdAt: 1 },
        { id: "b", name: "Second", provider: "custom", key: "123456789", createdAt: 1 },
      ],
    });
    shell.on("secrets_delete", { success: false });
    render(<ApiKeysTab />);
    expect(screen.getAllByLabelText("Masked API key").map((e) => e.textContent)).toEqual(["••••••••", "•••• 6789"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove First" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove Second" }));
    expect(screen.getAllByText("Remove key?")).toHaveLength(1);
    fireEvent.click(within(screen.getByRole("list", { name: "Custom provider" })).getByRole("button", { name: "Remove" }));
    expect(await screen.findByText(API_KEY_TEXTS.removeFailed)).toBeTruthy();
    expect(useApiKeyStore.getState().apiKeys).toHaveLength(2);
  });
});

describe("Account tab", () => {
  it.each([
    [{ avatar: "🦊", name: "Ann", email: "a@x" }, "🦊"],
    [{ name: "ann", email: "b@x" }, "A"],
    [{ name: "", email: "bob@x" }, "B"],
    [{ name: "", email: "" }, "U"],
  ])("avatar of %j is %s", (p, text) => {
    expect(avatarText(p)).toBe(text);
  });

  it("edits the profile: trimmed name saved, an empty avatar leaves it unchanged", async () => {
    const shell = installFakeShell().on("account_save", { success: true });
    useApiKeyStore.setState({ user: { id: "u", email: "ann@example.com", name: "Ann", avatar: "🙂", createdAt: 1 }, isAuthenticated: true });
    render(<AccountTab platform="linux" />);
    expect(screen.getByText("Quorvelle Desktop · Linux")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit profile" }));
    const dialog = screen.getByRole("dialog", { name: "Edit profile" });
    const name = within(dialog).getByRole("textbox", { name: "Name" });
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: "  Ann B  " } });
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Avatar (emoji or URL, optional)" }), { target: { value: "  " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(useApiKeyStore.getState().user).toMatchObject({ name: "Ann B", avatar: "🙂" });
    expect(shell.callsOf("account_save")[0].account).toMatchObject({ name: "Ann B", avatar: "🙂", email: "ann@example.com" });
  });

  it("loads the profile from the signed-in user and a matching account record only", async () => {
    installFakeShell()
      .on("auth_get_status", { success: true, authenticated: true })
      .on("auth_get_user", { success: true, user: { email: "ann@example.com", name: "Ann" } })
      .on("account_load", { success: true, account: { id: "acc-1", email: "someone@else", name: "Other", createdAt: 3 } });
    await useApiKeyStore.getState().loadUser();
    expect(useApiKeyStore.getState().user).toMatchObject({ id: "ann@example.com", name: "Ann", email: "ann@example.com" });
    expect(useApiKeyStore.getState().isLoading).toBe(false);
  });
});

describe("About tab", () => {
  it.each<[UpdateStatus, number, string]>([
    ["idle", 0, "Check for updates"],
    ["checking", 0, "Checking…"],
    ["current", 0, "Up to date"],
    ["available", 0, "Download update"],
    ["downloading", 41.6, "Downloading 42%"],
    ["downloaded", 100, "Restart to update"],
    ["error", 0, "Retry update check"],
    ["unconfigured", 0, "Updates not configured"],
  ])("%s reads %s", (status, progress, label) => {
    expect(updateLabel(status, progress)).toBe(label);
  });

  it("a build without the update commands shows the not-configured state", async () => {
    installFakeShell();
    render(<AboutTab version="1.2.3" />);
    const region = screen.getByRole("region", { name: "Application updates" });
    fireEvent.click(within(region).getByRole("button", { name: "Check for updates" }));
    const button = await within(region).findByRole("button", { name: "Updates not configured" });
    expect(button).toHaveProperty("disabled", true);
    expect(within(region).getByText("v1.2.3")).toBeTruthy();
  });

  it("Restart to update asks first and only Restart now installs", async () => {
    const shell = installFakeShell().on("update_install", null);
    act(() => useUpdateStore.setState({ status: "downloaded", availableVersion: "2.0.0", progress: 100 }));
    render(<AboutTab version="1.2.3" />);
    fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
    const confirm = screen.getByRole("alert");
    expect(confirm.textContent).toContain("Restart Quorvelle? Running terminal sessions will close.");
    fireEvent.click(within(confirm).getByRole("button", { name: "Cancel" }));
    expect(shell.callsOf("update_install")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Restart to update" }));
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await waitFor(() => expect(shell.callsOf("update_install")).toHaveLength(1));
    expect(screen.getByText("v2.0.0")).toBeTruthy();
  });
});

describe("Clear All Data", () => {
  it("clears only the page's stored stores after the question, touching no back-end setting", () => {
    const shell = installFakeShell();
    localStorage.setItem("quorvelle-interaction-settings", "{}");
    const reload = vi.fn();
    expect(clearAllData(() => false, reload)).toBe(false);
    expect(localStorage.length).toBe(1);
    const asked: string[] = [];
    expect(clearAllData((q) => (asked.push(q), true), reload)).toBe(true);
    expect(asked).toEqual([CLEAR_ALL_QUESTION]);
    expect(localStorage.length).toBe(0);
    expect(reload).toHaveBeenCalledOnce();
    expect(shell.calls).toEqual([]);
  });
});
