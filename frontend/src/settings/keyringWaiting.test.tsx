// A keyring that shows its password prompt: the API Keys and MCP tabs say so
// in the back end's words, agree with each other, and follow the keyring once
// it answers.
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { API_KEY_TEXTS } from "./apiKeyStore";
import { McpServersTab } from "./agents/McpServersTab";
import { MCP_TOKEN_AWAITS_KEYRING, MCP_TOKEN_NOT_REMEMBERED } from "./agents/texts";
import { SettingsPage } from "./SettingsPage";

// The back end's sentence for a keyring that waits for the user.
const WAITING = "The keyring has not answered: if it shows a password prompt, answer it (unlock or create the keyring); " +
  "if it shows none, restart the keyring. Then try again.";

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
    let store: { state: string; text: string | null } = { state: "waiting", text: WAITING };
    // A start on a waiting keyring runs on an in-memory token; once the
    // keyring answers, the token is kept in it.
    const mcpStatus = () => ({
      success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp",
      tokenInMemory: store.state === "waiting", tokenStorage: store.state === "waiting" ? "awaitingKeyring" : "keyring",
      earlierTokenAccepted: false, credentialStore: store, startFailure: null,
    });
    tabsShell(() => ({ success: true, available: store.state === "available", credentialStore: store }), mcpStatus);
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
    expect(screen.getAllByTestId("credential-store").map((n) => n.textContent)).toEqual([WAITING, WAITING]);
    await mcp.findByText(/· Running$/);
    expect(mcp.getByText(MCP_TOKEN_AWAITS_KEYRING)).toBeTruthy();
    expect(mcp.queryByText(MCP_TOKEN_NOT_REMEMBERED)).toBeNull();

    // The user answers the prompt: both tabs, asking again on their own, drop the notes.
    store = { state: "available", text: null };
    await waitFor(() => expect(screen.queryAllByTestId("credential-store")).toHaveLength(0));
    await waitFor(() => expect(header()).toBe("Provider keys for AI agents — stored encrypted."));
    expect(mcp.queryByText(MCP_TOKEN_AWAITS_KEYRING)).toBeNull();
  });
});

// Each state the store can be in, in the back end's words: both tabs say the
// same sentence, and neither claims that keys are stored encrypted.
describe("the credential store's sentence", () => {
  const NO_STORE = "No credential store is available: install and unlock a keyring such as gnome-keyring or KeePassXC's " +
    "Secret Service, then try again.";
  const DISMISSED = "The keyring's password prompt was closed without an answer, so nothing can be kept in it: try " +
    "again and answer the prompt (unlock or create the keyring).";
  it.each([
    { name: "waiting", store: { state: "waiting", text: WAITING }, tokenStorage: "awaitingKeyring", header: API_KEY_TEXTS.waitingDescription },
    { name: "no store", store: { state: "unavailable", text: NO_STORE }, tokenStorage: "noStore", header: API_KEY_TEXTS.noStoreDescription },
    { name: "prompt dismissed", store: { state: "unavailable", text: DISMISSED }, tokenStorage: "notKept", header: API_KEY_TEXTS.noStoreDescription },
  ])("is the same in both tabs: $name", async ({ store, tokenStorage, header }) => {
    tabsShell(() => ({ success: true, available: false, credentialStore: store }), () => ({
      success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp",
      tokenInMemory: true, tokenStorage, earlierTokenAccepted: false, credentialStore: store, startFailure: null,
    }));
    render(
      <MemoryRouter>
        <SettingsPage initialTab="apikeys" />
        <section aria-label="MCP tab"><McpServersTab /></section>
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getAllByTestId("credential-store").map((n) => n.textContent)).toEqual([store.text, store.text]));
    expect(document.querySelector(".qv-settings__header p")!.textContent).toBe(header);
    expect(document.body.textContent).not.toMatch(/encrypted/i);
  });

  it("a save refused with the store's sentence says it once", async () => {
    const store = { state: "waiting", text: WAITING };
    installFakeShell()
      .on("secrets_list", [])
      .on("secrets_status", { success: true, available: false, credentialStore: store })
      .on("secrets_save", { success: false, error: WAITING });
    render(<MemoryRouter><SettingsPage initialTab="apikeys" /></MemoryRouter>);
    await waitFor(() => expect(document.body.textContent).toContain(WAITING));
    fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Work" } });
    fireEvent.change(screen.getByLabelText("API key"), { target: { value: "sk-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(WAITING));
    expect(document.body.textContent!.split(WAITING)).toHaveLength(2);
  });
});
