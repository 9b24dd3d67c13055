// A keyring that shows its password prompt: the API Keys and MCP tabs say so
// in the back end's words, agree with each other, and follow the keyring once
// it answers.
import { render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { API_KEY_TEXTS } from "./apiKeyStore";
import { McpServersTab } from "./agents/McpServersTab";
import { MCP_TOKEN_AWAITS_KEYRING, MCP_TOKEN_NOT_REMEMBERED } from "./agents/texts";
import { SettingsPage } from "./SettingsPage";

// The back end's sentence for a keyring that waits for the user.
const WAITING = "The keyring is waiting for you: answer its password prompt (unlock or create the keyring), then try again.";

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
    installFakeShell()
      .on("secrets_list", [])
      .on("secrets_status", () => ({ success: true, available: store.state === "available", credentialStore: store }))
      .on("mcp_status", mcpStatus)
      .on("mcp_connection_info", {
        success: true, url: "http://127.0.0.1:3847/mcp", token: "t", tokenEnvVar: "QUORVELLE_MCP_TOKEN",
        claudeMcpJson: "{}", codexCommand: "codex mcp add quorvelle",
      });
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
    expect(screen.getAllByTestId("keyring-waiting").map((n) => n.textContent)).toEqual([WAITING, WAITING]);
    await mcp.findByText(/· Running$/);
    expect(mcp.getByText(MCP_TOKEN_AWAITS_KEYRING)).toBeTruthy();
    expect(mcp.queryByText(MCP_TOKEN_NOT_REMEMBERED)).toBeNull();

    // The user answers the prompt: both tabs, asking again on their own, drop the notes.
    store = { state: "available", text: null };
    await waitFor(() => expect(screen.queryAllByTestId("keyring-waiting")).toHaveLength(0));
    await waitFor(() => expect(header()).toBe("Provider keys for AI agents — stored encrypted."));
    expect(mcp.queryByText(MCP_TOKEN_AWAITS_KEYRING)).toBeNull();
  });
});
