// A keyring that shows its password prompt: the API Keys and MCP tabs say so
// in the back end's words, agree with each other, and follow the keyring once
// it answers.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { KEYRING_TEXTS } from "../test/keyringTexts";
import { API_KEY_TEXTS } from "./apiKeyStore";
import { McpServersTab } from "./agents/McpServersTab";
import {
  MCP_TOKEN_AWAITS_KEYRING, MCP_TOKEN_NOT_KEPT, MCP_TOKEN_NOT_REMEMBERED, MCP_TOKEN_ROTATION_NOT_KEPT,
} from "./agents/texts";
import { SettingsPage } from "./SettingsPage";

type Store = { state: string; text: string | null; prompt: boolean };
const PROMPT: Store = { state: "waiting", text: KEYRING_TEXTS.prompt, prompt: true };
const AVAILABLE: Store = { state: "available", text: null, prompt: false };
const secretsStatus = (store: Store) => ({ success: true, available: store.state !== "unavailable", credentialStore: store, writes: [] });

/** The replies both tabs ask for, shaped as the back end's (contracts/replies.json). */
function tabsShell(secretsStatus: () => unknown, mcpStatus: () => unknown) {
  return installFakeShell()
    .on("secrets_list", [])
    .on("secrets_status", secretsStatus)
    .on("mcp_status", mcpStatus)
    .on("mcp_connection_info", {
      success: true, url: "http://127.0.0.1:3847/mcp", token: "t", tokenEnvVar: "QUORVELLE_MCP_TOKEN",
      claudeMcpJson: "{}", codexCommand: "codex mcp add quorvelle",
    });
}

describe("a keyring waiting for its password prompt", () => {
  it("is said alike by the API Keys and MCP tabs until it answers", async () => {
    let store = PROMPT;
    // A start on a waiting keyring runs on an in-memory token; once the
    // keyring answers, the token is kept in it.
    const mcpStatus = () => ({
      success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp",
      tokenInMemory: store.state === "waiting", tokenStorage: store.state === "waiting" ? "awaitingKeyring" : "keyring",
      earlierTokenAccepted: false, earlierTokenStored: store.state === "waiting" ? false : null, credentialStore: store,
      startFailure: null,
    });
    tabsShell(() => secretsStatus(store), mcpStatus);
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
        <section aria-label="MCP tab"><McpServersTab /></section>
      </MemoryRouter>,
    );
    const header = () => document.querySelector(".qv-settings__header p")!.textContent;
    const mcp = within(screen.getByRole("region", { name: "MCP tab" }));

    await waitFor(() => expect(header()).toBe(API_KEY_TEXTS.waitingDescription));
    expect(header()).not.toMatch(/encrypted/i);
    expect(screen.getAllByTestId("credential-store").map((n) => n.textContent)).toEqual([KEYRING_TEXTS.prompt, KEYRING_TEXTS.prompt]);
    await mcp.findByText(/· Running$/);
    expect(mcp.getByText(MCP_TOKEN_AWAITS_KEYRING)).toBeTruthy();
    expect(mcp.queryByText(MCP_TOKEN_NOT_REMEMBERED)).toBeNull();

    // The user answers the prompt: both tabs, asking again on their own, drop the notes.
    store = AVAILABLE;
    await waitFor(() => expect(screen.queryAllByTestId("credential-store")).toHaveLength(0));
    await waitFor(() => expect(header()).toBe("Provider keys for AI agents — stored encrypted."));
    expect(mcp.queryByText(MCP_TOKEN_AWAITS_KEYRING)).toBeNull();
  });
});

// Each state the store can be in, in the back end's words: both tabs say the
// same sentence, and neither claims that keys are stored encrypted.
describe("the credential store's sentence", () => {
  const locked = (text: string): Store => ({ state: "locked", text, prompt: false });
  it.each([
    { name: "waiting", store: { state: "waiting", text: KEYRING_TEXTS.waiting, prompt: false }, tokenStorage: "awaitingKeyring",
      header: API_KEY_TEXTS.waitingDescription, tokenNote: MCP_TOKEN_AWAITS_KEYRING },
    { name: "at its prompt", store: PROMPT, tokenStorage: "awaitingKeyring", header: API_KEY_TEXTS.waitingDescription,
      tokenNote: MCP_TOKEN_AWAITS_KEYRING },
    { name: "no store", store: { state: "unavailable", text: KEYRING_TEXTS.noStore, prompt: false }, tokenStorage: "noStore",
      header: API_KEY_TEXTS.noStoreDescription, tokenNote: MCP_TOKEN_NOT_REMEMBERED },
    { name: "locked, its prompt closed at a start", store: locked(KEYRING_TEXTS.dismissed), tokenStorage: "notKept",
      header: API_KEY_TEXTS.lockedDescription, tokenNote: MCP_TOKEN_NOT_KEPT },
    { name: "locked, its prompt closed at Regenerate", store: locked(KEYRING_TEXTS.dismissed), tokenStorage: "rotationNotKept",
      header: API_KEY_TEXTS.lockedDescription, tokenNote: MCP_TOKEN_ROTATION_NOT_KEPT },
    { name: "not created, its prompt closed", store: locked(KEYRING_TEXTS.notCreated), tokenStorage: "notKept",
      header: API_KEY_TEXTS.lockedDescription, tokenNote: MCP_TOKEN_NOT_KEPT },
    { name: "locked by the user, the token kept", store: locked(KEYRING_TEXTS.locked), tokenStorage: "keyring",
      header: API_KEY_TEXTS.lockedDescription, tokenNote: null },
    { name: "no keyring yet", store: locked(KEYRING_TEXTS.noKeyring), tokenStorage: "notKept",
      header: API_KEY_TEXTS.lockedDescription, tokenNote: MCP_TOKEN_NOT_KEPT },
  ])("is the same in both tabs: $name", async ({ store, tokenStorage, header, tokenNote }) => {
    tabsShell(() => secretsStatus(store), () => ({
      success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp",
      tokenInMemory: tokenStorage !== "keyring", tokenStorage, earlierTokenAccepted: false,
      earlierTokenStored: tokenStorage === "keyring" ? null : false, credentialStore: store, startFailure: null,
    }));
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
        <section aria-label="MCP tab"><McpServersTab /></section>
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getAllByTestId("credential-store").map((n) => n.textContent)).toEqual([store.text, store.text]));
    expect(document.querySelector(".qv-settings__header p")!.textContent).toBe(header);
    await waitFor(() => expect(screen.queryByTestId("mcp-token-note")?.textContent ?? null).toBe(tokenNote));
    // Keys are said to be stored encrypted only where they can be: in a keyring that is there.
    if (store.state !== "locked") expect(document.body.textContent).not.toMatch(/encrypted/i);
    // Never that no store exists while a keyring answers.
    if (store.state !== "unavailable") expect(document.body.textContent).not.toMatch(/no credential store/i);
  });

  it("a save refused with the store's sentence says it once", async () => {
    const store = locked(KEYRING_TEXTS.dismissed);
    installFakeShell()
      .on("secrets_list", [])
      .on("secrets_status", secretsStatus(store))
      .on("secrets_save", { success: false, error: KEYRING_TEXTS.dismissed });
    render(<MemoryRouter><SettingsPage initialTab="apikeys" /></MemoryRouter>);
    await waitFor(() => expect(document.body.textContent).toContain(KEYRING_TEXTS.dismissed));
    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Work" } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(KEYRING_TEXTS.dismissed));
    expect(document.body.textContent!.split(KEYRING_TEXTS.dismissed)).toHaveLength(2);
  });
});
