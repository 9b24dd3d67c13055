import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MCP_TEXTS, useMcpServersStore } from "../../stores/mcpServersStore";
import { installFakeShell } from "../../test/fakeShell";
import { KEYRING_TEXTS } from "../../test/keyringTexts";
import { ConnectedAccountsTab } from "./ConnectedAccountsTab";
import { useConnectedAccountsStore } from "./localStores";
import { McpServersTab } from "./McpServersTab";
import { DEFAULT_REMOTE_ENDPOINT, REMOTE_TEXTS, RemoteTab } from "./RemoteTab";
import {
  ADD_SERVER_TEXTS, addServerProblem, MCP_EARLIER_TOKEN_ACCEPTED, MCP_ROTATION_AT_PROMPT, MCP_TOKEN_AWAITS_KEYRING,
  MCP_TOKEN_AWAITS_KEYRING_EARLIER, MCP_TOKEN_AWAITS_KEYRING_MAYBE_EARLIER, MCP_TOKEN_NOT_KEPT, MCP_TOKEN_NOT_KEPT_EARLIER,
  MCP_TOKEN_NOT_KEPT_MAYBE_EARLIER, MCP_TOKEN_NOT_REMEMBERED, MCP_TOKEN_NOT_REMEMBERED_MAYBE_EARLIER,
  MCP_TOKEN_ROTATION_NOT_KEPT, syncSummary, type SyncReport,
} from "./texts";

type Args = Record<string, unknown>;

describe("the add-server form rules", () => {
  it.each([
    ["http without endpoint", "http", "   ", "", ADD_SERVER_TEXTS.noUrl],
    ["stdio without command", "stdio", "", "", ADD_SERVER_TEXTS.noCommand],
    ["stdio command is taken as it is", "stdio", "npx -y some-mcp-server", "", undefined],
    ["a dollar sign is refused before parsing", "http", "https://x.example/$TOKEN", "", MCP_TEXTS.badChars],
    ["a dollar sign in an unparsable address too", "http", "not a url $", "", MCP_TEXTS.badChars],
    ["not a URL", "http", "mcp.example.com", "", MCP_TEXTS.notUrl],
    ["https anywhere", "http", " https://mcp.example.com/mcp ", "", undefined],
    ["http on localhost", "http", "http://localhost:4000/mcp", "", undefined],
    ["http on 127.0.0.1", "http", "http://127.0.0.1:4000/mcp", "", undefined],
    ["http on [::1]", "http", "http://[::1]:4000/mcp", "", undefined],
    ["http elsewhere", "http", "http://10.0.0.2/mcp", "", MCP_TEXTS.plainHttp],
    ["another scheme", "http", "ftp://mcp.example.com", "", MCP_TEXTS.notHttps],
    ["a good variable", "http", "https://mcp.example.com", " MY_TOKEN ", undefined],
    ["a lower-case variable", "http", "https://mcp.example.com", "my_token", ADD_SERVER_TEXTS.badVariable],
  ] as const)("%s", (_name, transport, endpoint, variable, problem) => {
    expect(addServerProblem(transport, endpoint, variable)).toBe(problem);
  });
});

const report = (key: string, status: SyncReport["status"], extra: Partial<SyncReport> = {}): SyncReport => ({
  key, status, installed: true, message: `${key} ${status}`, ...extra,
});

describe("the sync summary", () => {
  it.each([
    [[report("claude", "written")], "Agent CLIs: 1 updated."],
    [[report("claude", "error"), report("codex", "written"), report("gemini", "skipped"), report("cursor", "skipped")], "Agent CLIs: 1 updated, 2 skipped, 1 failed."],
    [[report("a", "manual"), report("b", "unchanged"), report("c", "unchanged"), report("d", "written")], "Agent CLIs: 1 updated, 2 up to date, 1 need manual setup."],
  ])("%#", (reports, text) => {
    expect(syncSummary(reports)).toBe(text);
  });
});

const NO_STORE = KEYRING_TEXTS.noStore;

function mcpShell(rotate: () => unknown = () => ({ success: true })) {
  let token = "first-token";
  return installFakeShell()
    .on("mcp_status", { success: true, running: true, toolCount: 12, url: "http://127.0.0.1:3847/mcp", tokenInMemory: false, tokenStorage: "keyring", earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null })
    .on("mcp_connection_info", () => ({
      success: true, url: "http://127.0.0.1:3847/mcp", token, tokenEnvVar: "QUORVELLE_MCP_TOKEN",
      claudeMcpJson: "{\"mcpServers\":{}}", codexCommand: "codex mcp add quorvelle",
    }))
    .on("mcp_rotate_token", () => {
      token = "second-token";
      return rotate();
    })
    .on("mcp_sync_agent_clis", ({ servers }: Args) => [
      report("claude", (servers as unknown[]).length ? "written" : "unchanged", { configPath: "/h/.claude.json" }),
      report("cursor", "error", { installed: false, message: "Cannot read the config" }),
    ])
    .on("config_set", { success: true });
}

describe("the MCP Servers tab", () => {
  it("shows the running server, hides the token until asked, and regenerates it after confirming", async () => {
    const shell = mcpShell();
    render(<McpServersTab />);
    await screen.findByText("Local authenticated HTTP bridge · 12 tools · Running");
    await screen.findByText("http://127.0.0.1:3847/mcp");
    expect(screen.queryByText("first-token")).toBeNull();
    expect(screen.getByLabelText("Hidden").textContent).toBe("•".repeat(20));
    fireEvent.click(screen.getByRole("button", { name: "Show token" }));
    expect(screen.getByText("first-token")).toBeTruthy();

    const regenerate = screen.getByRole("button", { name: "Regenerate token…" });
    fireEvent.click(regenerate);
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("button", { name: "Yes, regenerate" })).toBeNull();
    expect(shell.callsOf("mcp_rotate_token")).toHaveLength(0);

    fireEvent.click(regenerate);
    fireEvent.click(screen.getByRole("button", { name: "Yes, regenerate" }));
    expect(await screen.findByText("Token regenerated. Update QUORVELLE_MCP_TOKEN for your agents.")).toBeTruthy();
    expect(document.activeElement).toBe(regenerate);
    expect(screen.queryByText("second-token")).toBeNull(); // hidden again
    fireEvent.click(screen.getByRole("button", { name: "Show token" }));
    expect(await screen.findByText("second-token")).toBeTruthy();
  });

  const WAITING = KEYRING_TEXTS.waiting;
  const DISMISSED = KEYRING_TEXTS.dismissed;
  // `earlierTokenStored`: whether the keyring holds an earlier run's token (null: not known); the back end says null
  // once the token is kept.
  const runningOn = (
    tokenStorage: string, earlierTokenAccepted: boolean, credentialStore: { state: string; text: string | null; prompt: boolean },
    earlierTokenStored: boolean | null = tokenStorage === "keyring" ? null : false,
  ) => ({
    success: true, running: true, toolCount: 12, url: "http://127.0.0.1:3847/mcp", tokenInMemory: tokenStorage !== "keyring",
    tokenStorage, earlierTokenAccepted, earlierTokenStored, credentialStore, startFailure: null,
  });
  const available = { state: "available", text: null, prompt: false };
  it.each([
    ["kept in the keyring", runningOn("keyring", false, available), null, null],
    ["waiting for the keyring", runningOn("awaitingKeyring", false, { state: "waiting", text: WAITING, prompt: false }), WAITING, MCP_TOKEN_AWAITS_KEYRING],
    ["at the keyring's prompt", runningOn("awaitingKeyring", false, { state: "waiting", text: KEYRING_TEXTS.prompt, prompt: true }), KEYRING_TEXTS.prompt, MCP_TOKEN_AWAITS_KEYRING],
    ["no credential store", runningOn("noStore", false, { state: "unavailable", text: NO_STORE, prompt: false }), NO_STORE, MCP_TOKEN_NOT_REMEMBERED],
    ["a store that came back after a start without one", runningOn("noStore", false, available), null, MCP_TOKEN_NOT_REMEMBERED],
    ["the keyring answered holding an earlier run's token", runningOn("keyring", true, available), null, MCP_EARLIER_TOKEN_ACCEPTED],
    ["the keyring's prompt closed unanswered", runningOn("notKept", false, { state: "locked", text: DISMISSED, prompt: false }), DISMISSED, MCP_TOKEN_NOT_KEPT],
    ["a regenerated token the keyring did not keep", runningOn("rotationNotKept", false, { state: "locked", text: DISMISSED, prompt: false }), DISMISSED, MCP_TOKEN_ROTATION_NOT_KEPT],
    ["the keyring locked while the token is kept in it", runningOn("keyring", false, { state: "locked", text: KEYRING_TEXTS.locked, prompt: false }), KEYRING_TEXTS.locked, null],
    // What becomes of the token shown, said before the keyring is unlocked: kept, or an earlier run's served instead.
    ["at the prompt, the keyring holding an earlier run's token", runningOn("awaitingKeyring", false, { state: "waiting", text: KEYRING_TEXTS.prompt, prompt: true }, true), KEYRING_TEXTS.prompt, MCP_TOKEN_AWAITS_KEYRING_EARLIER],
    ["a keyring that hangs, not known to hold an earlier run's token", runningOn("awaitingKeyring", false, { state: "waiting", text: WAITING, prompt: false }, null), WAITING, MCP_TOKEN_AWAITS_KEYRING_MAYBE_EARLIER],
    ["the prompt closed, the keyring holding an earlier run's token", runningOn("notKept", false, { state: "locked", text: DISMISSED, prompt: false }, true), DISMISSED, MCP_TOKEN_NOT_KEPT_EARLIER],
    ["the prompt closed, not known whether the keyring holds an earlier run's token", runningOn("notKept", false, { state: "locked", text: DISMISSED, prompt: false }, null), DISMISSED, MCP_TOKEN_NOT_KEPT_MAYBE_EARLIER],
    ["no credential store, not known whether it holds an earlier run's token", runningOn("noStore", false, { state: "unavailable", text: NO_STORE, prompt: false }, null), NO_STORE, MCP_TOKEN_NOT_REMEMBERED_MAYBE_EARLIER],
  ])("says where the token is kept and what the store says: %s", async (_name, status, storeNote, tokenNote) => {
    mcpShell().on("mcp_status", status);
    render(<McpServersTab />);
    await screen.findByText(/· Running$/);
    const local = screen.getByRole("region", { name: "Local server" });
    await waitFor(() => expect(within(local).queryByTestId("mcp-token-note")?.textContent ?? null).toBe(tokenNote));
    const notes = within(local).queryAllByRole("note").map((n) => n.textContent);
    expect(notes).toEqual([storeNote, tokenNote].filter((n) => n !== null));
    // Never that no store exists, nor to install one, while a store answers.
    if (status.credentialStore.state !== "unavailable") {
      expect(local.textContent).not.toMatch(/no credential store is available|install and unlock/i);
    }
  });

  it("drops the not-kept note when the keyring keeps the token later, and names a record it cannot keep", async () => {
    const problem = "The record of replaced MCP tokens, /h/mcp-token-record.json, is a symbolic link: it is left alone.";
    const shell = mcpShell().on("mcp_status", { ...runningOn("rotationNotKept", false, available), tokenRecordProblem: problem });
    render(<McpServersTab />);
    await screen.findByText(MCP_TOKEN_ROTATION_NOT_KEPT);
    expect(screen.getByTestId("mcp-token-record-problem").textContent).toBe(problem);
    // Another save made the user unlock the keyring: the server's token is kept there now.
    shell.on("mcp_status", { ...runningOn("keyring", false, available), tokenRecordProblem: null });
    act(() => shell.emit("mcp:status-change", { running: true }));
    await waitFor(() => expect(screen.queryByTestId("mcp-token-note")).toBeNull());
    expect(screen.queryByTestId("mcp-token-record-problem")).toBeNull();
  });

  it("drops the token note once the server stops", async () => {
    const shell = mcpShell().on("mcp_status", runningOn("noStore", false, { state: "unavailable", text: NO_STORE, prompt: false }));
    render(<McpServersTab />);
    await screen.findByText(MCP_TOKEN_NOT_REMEMBERED);
    shell.on("mcp_status", { success: true, running: false, toolCount: 12, url: null, tokenInMemory: false, tokenStorage: null, earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: available, startFailure: null });
    act(() => shell.emit("mcp:status-change", { running: false }));
    await screen.findByText(/· Stopped$/);
    expect(screen.queryByTestId("mcp-token-note")).toBeNull();
  });

  it("says beforehand that an earlier run's token is served once another program unlocks the keyring, then shows it", async () => {
    let token = "token-of-this-run";
    // The user closed the unlock prompt at Start; the locked keyring holds the token of an earlier run.
    const shell = mcpShell()
      .on("mcp_status", runningOn("notKept", false, { state: "locked", text: DISMISSED, prompt: false }, true))
      .on("mcp_connection_info", () => ({
        success: true, url: "http://127.0.0.1:3847/mcp", token, tokenEnvVar: "QUORVELLE_MCP_TOKEN", claudeMcpJson: "{}", codexCommand: "codex",
      }));
    render(<McpServersTab />);
    fireEvent.click(await screen.findByRole("button", { name: "Show token" }));
    await screen.findByText("token-of-this-run");
    const note = await screen.findByTestId("mcp-token-note");
    expect(note.textContent).toBe(MCP_TOKEN_NOT_KEPT_EARLIER);
    expect(note.textContent).toMatch(/works only until the server stops/);
    expect(note.textContent).not.toMatch(/It is kept in the keyring/);
    token = "token-of-an-earlier-run";
    shell.on("mcp_status", runningOn("keyring", true, available));
    act(() => shell.emit("mcp:status-change", { running: true }));
    expect(await screen.findByText("token-of-an-earlier-run")).toBeTruthy();
    expect(screen.getByText(MCP_EARLIER_TOKEN_ACCEPTED)).toBeTruthy();
  });

  it("says to answer the keyring's prompt while Regenerate waits there, and where the new token is kept once it ends", async () => {
    let answer!: (reply: unknown) => void;
    const shell = mcpShell(() => new Promise((resolve) => (answer = resolve)));
    render(<McpServersTab />);
    fireEvent.click(await screen.findByRole("button", { name: "Regenerate token…" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, regenerate" }));
    await waitFor(() => expect(shell.callsOf("mcp_rotate_token")).toHaveLength(1));
    const status = () => within(screen.getByRole("region", { name: "Connect an agent" })).getByRole("status").textContent;
    const local = screen.getByRole("region", { name: "Local server" });
    // The keyring puts its prompt up: the tab says what to do, in its status line and the store's note.
    shell.on("mcp_status", runningOn("keyring", false, { state: "waiting", text: KEYRING_TEXTS.prompt, prompt: true }));
    await waitFor(() => expect(status()).toBe(MCP_ROTATION_AT_PROMPT));
    expect(within(local).getByTestId("credential-store").textContent).toBe(KEYRING_TEXTS.prompt);

    // The user closes the prompt: the rotation goes on with the token in memory, which the status says,
    // without a status event.
    shell.on("mcp_status", runningOn("rotationNotKept", false, { state: "locked", text: DISMISSED, prompt: false }));
    answer({ success: true });
    await waitFor(() => expect(status()).toBe("Token regenerated. Update QUORVELLE_MCP_TOKEN for your agents."));
    await waitFor(() => expect(within(local).queryByTestId("mcp-token-note")?.textContent).toBe(MCP_TOKEN_ROTATION_NOT_KEPT));
    expect(within(local).getByTestId("credential-store").textContent).toBe(DISMISSED);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Regenerate token…" }));
  });

  it("a refused rotation shows the back end's error", async () => {
    mcpShell(() => ({ success: false, error: "Could not store a new MCP token in the OS keychain: locked" }));
    render(<McpServersTab />);
    fireEvent.click(await screen.findByRole("button", { name: "Regenerate token…" }));
    fireEvent.click(screen.getByRole("button", { name: "Yes, regenerate" }));
    expect(await screen.findByText("Could not store a new MCP token in the OS keychain: locked")).toBeTruthy();
  });

  it("reads the status again on each status event", async () => {
    const shell = mcpShell();
    render(<McpServersTab />);
    await screen.findByText(/· Running$/);
    shell.on("mcp_status", { success: true, running: false, toolCount: 12, url: null, tokenInMemory: false, tokenStorage: null, earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null });
    act(() => shell.emit("mcp:status-change", { running: false }));
    await screen.findByText("Local authenticated HTTP bridge · 12 tools · Stopped");
    expect(screen.getByText("Start the server to get the connection details.")).toBeTruthy();
  });

  it("shows the last failed start with its reason and what to do, once, until a start succeeds", async () => {
    const error = "Could not listen on 127.0.0.1:3847: Address already in use";
    const advice = "Another program is using port 3847: stop it, then press Start; or quit Quorvelle, set another port in the settings file /h/config.json (create it holding {\"mcp.port\": 3848} if it is missing, else add \"mcp.port\": 3848 to the object in it), and start Quorvelle again.";
    const failed = (automatic: boolean) => ({
      success: true, running: false, toolCount: 26, url: null, tokenInMemory: false, tokenStorage: null, earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: { error, advice, automatic, at: 5 },
    });
    const shell = mcpShell();
    shell.on("mcp_status", failed(true));
    render(<McpServersTab />);
    const shown = await screen.findByTestId("mcp-start-failure");
    expect(shown.getAttribute("role")).toBe("alert");
    expect(shown.textContent).toContain("The server did not start when Quorvelle opened");
    expect(shown.textContent).toContain(error);
    expect(shown.textContent).toContain(advice);

    // Start fails again: the failure shows with its advice, not a second time as a bare error.
    shell.on("mcp_start", { success: false, error });
    shell.on("mcp_status", failed(false));
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(screen.getByTestId("mcp-start-failure").textContent).toMatch(/^The server did not start(?! when)/));
    await waitFor(() => expect(screen.getByRole("button", { name: "Start" }).hasAttribute("disabled")).toBe(false));
    expect(screen.getAllByText(error)).toHaveLength(1);

    shell.on("mcp_start", { success: true });
    shell.on("mcp_status", { success: true, running: true, toolCount: 26, url: "http://127.0.0.1:3847/mcp", tokenInMemory: false, tokenStorage: "keyring", earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await screen.findByText(/· Running$/);
    expect(screen.queryByTestId("mcp-start-failure")).toBeNull();
  });

  it("adds an http server, syncs it, and lists the results with the summary; stdio servers are marked as not synced", async () => {
    const shell = mcpShell();
    render(<McpServersTab />);
    fireEvent.click(screen.getByRole("button", { name: "Add server" }));
    const form = screen.getByRole("form", { name: "Add MCP server" });
    fireEvent.click(within(form).getByRole("button", { name: "Add" }));
    expect(within(form).getByRole("alert").textContent).toBe(ADD_SERVER_TEXTS.noUrl);
    fireEvent.change(within(form).getByPlaceholderText("https://mcp.example.com/mcp"), { target: { value: " https://docs.example.com/mcp " } });
    fireEvent.change(within(form).getByPlaceholderText("MY_SERVER_TOKEN"), { target: { value: "DOCS_TOKEN" } });
    fireEvent.change(within(form).getByPlaceholderText("e.g. Docs search"), { target: { value: "Docs" } });
    fireEvent.click(within(form).getByRole("button", { name: "Add" }));
    expect(screen.queryByRole("form", { name: "Add MCP server" })).toBeNull();
    await screen.findByText("Agent CLIs: 1 updated, 1 failed.");
    expect(shell.callsOf("mcp_sync_agent_clis").at(-1)).toEqual({
      servers: [{ name: "docs", url: "https://docs.example.com/mcp", bearerTokenEnvVar: "DOCS_TOKEN" }],
    });
    const results = screen.getByRole("list", { name: "Sync result per agent CLI" });
    const cursor = within(results).getByText("Cursor").closest("li") as HTMLElement;
    expect(within(cursor).getByText("Error")).toBeTruthy();
    expect(within(cursor).getByText("Not installed")).toBeTruthy();
    expect(within(results).queryByText("/h/.claude.json")).toBeNull(); // written: no path

    useMcpServersStore.getState().addServer({ id: "s2", name: "Local tool", transport: "stdio", endpoint: "npx tool", enabled: true, createdAt: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Sync to agents" }));
    const servers = screen.getByRole("list", { name: "External MCP servers" });
    const stdio = await within(servers).findByText("Not synced to agents");
    expect(stdio.closest("li")?.textContent).toContain(MCP_TEXTS.stdio);
    fireEvent.click(within(servers).getByRole("button", { name: "Remove Docs" }));
    await waitFor(() => expect(shell.callsOf("mcp_sync_agent_clis").at(-1)).toEqual({ servers: [] }));
  });

  it.each([
    ["checked: the keyring does not hold its token", true, false, "was not kept: Quorvelle closed before the keyring answered, and the keyring does not hold it. Agents given that token are refused; give them the token shown here."],
    // The keyring still does not answer and the server runs on a new token: the one shown before the close gets 401.
    ["not checked yet, the server runs on another token", false, false, "is not the one in use: Quorvelle closed before the keyring answered it, and the server now runs on the token shown here. Agents given the token made on"],
    ["not checked yet, the server takes that token", false, true, "The server takes that token, so agents given it are served; whether the keyring kept it is checked once it can be read."],
    ["not checked yet, the server stopped", false, null, "Whether the keyring kept that token is checked once it can be read; if it did not, agents given that token are refused and need the token shown here."],
  ] as const)("tells of a new token an earlier run's close left unanswered (%s), until dismissed", async (_name, checked, accepted, said) => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const shell = mcpShell()
      .on("mcp_status", { success: true, running: true, toolCount: 12, url: "http://127.0.0.1:3847/mcp", tokenInMemory: false, tokenStorage: "keyring", earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure: null, tokenNotKept: { action: "save", at, checked, accepted } })
      .on("secrets_dismiss_unfinished", { success: true });
    render(<McpServersTab />);
    const note = await screen.findByTestId("mcp-token-not-kept");
    expect(note.textContent).toContain(said);
    // Never that agents given the token shown before may still be served while the server refuses it.
    if (accepted === false) expect(note.textContent).not.toContain("if it did not");
    expect(note.textContent).toContain(new Date(at).toLocaleString());
    fireEvent.click(within(note).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("mcp-token-not-kept")).toBeNull();
    await waitFor(() => expect(shell.callsOf("secrets_dismiss_unfinished")).toEqual([{ entries: [{ entry: "mcp:token", at }] }]));
  });

  it("the automatic start switch writes the setting and says when it cannot", async () => {
    const shell = mcpShell().on("config_set", { success: false, error: "read-only" });
    render(<McpServersTab />);
    fireEvent.click(screen.getByRole("switch", { name: "Start automatically" }));
    expect(await screen.findByText("Could not save automatic startup.")).toBeTruthy();
    expect(shell.callsOf("config_set")).toEqual([{ key: "mcp.autoStart", value: false }]);
  });
});

describe("the Remote tab", () => {
  it("saves the connection, clears the token, and disconnects without the field checks", async () => {
    const shell = installFakeShell()
      .on("mcp_remote_status", { configured: false, url: "" })
      .on("mcp_remote_save", ({ url, enabled }: Args) =>
        enabled ? { configured: true, url: String(url).trim() } : { configured: false, url: "" });
    render(<RemoteTab />);
    await waitFor(() => expect(shell.callsOf("mcp_remote_status")).toHaveLength(1));
    const endpoint = screen.getByPlaceholderText("https://your-server.example.com/mcp") as HTMLInputElement;
    expect(endpoint.value).toBe(DEFAULT_REMOTE_ENDPOINT);
    expect(screen.queryByRole("button", { name: "Disconnect future sessions" })).toBeNull();
    fireEvent.change(endpoint, { target: { value: "https://mcp.corp.example/mcp" } });
    const token = screen.getByPlaceholderText("Server token") as HTMLInputElement;
    fireEvent.change(token, { target: { value: "t0ken" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    await screen.findByText("Configured: https://mcp.corp.example/mcp");
    expect(screen.getByText("Configured")).toBeTruthy();
    expect((screen.getByPlaceholderText("Enter a token to update the connection") as HTMLInputElement).value).toBe("");

    fireEvent.click(screen.getByRole("button", { name: "Disconnect future sessions" }));
    await screen.findByText("Not configured");
    expect(shell.callsOf("mcp_remote_save")).toEqual([
      { url: "https://mcp.corp.example/mcp", token: "t0ken", enabled: true },
      { url: "https://mcp.corp.example/mcp", token: "", enabled: false },
    ]);
    expect(endpoint.value).toBe("");
  });

  it("shows the back end's rejection of a save, after the browser's own field checks", async () => {
    const shell = installFakeShell()
      .on("mcp_remote_status", { configured: false, url: "" })
      .reject("mcp_remote_save", "Use an HTTPS endpoint without credentials, query parameters or fragments");
    render(<RemoteTab />);
    await screen.findByText("Not configured");
    fireEvent.change(screen.getByPlaceholderText("Server token"), { target: { value: "t" } });
    // The browser's own checks come first: a required endpoint.
    fireEvent.change(screen.getByPlaceholderText("https://your-server.example.com/mcp"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    expect(shell.callsOf("mcp_remote_save")).toEqual([]);
    fireEvent.change(screen.getByPlaceholderText("https://your-server.example.com/mcp"), { target: { value: "https://u:p@mcp.example/mcp" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    expect(await screen.findByText("Use an HTTPS endpoint without credentials, query parameters or fragments")).toBeTruthy();
  });
});

/** An `mcp_status` reply of a stopped server with the credential store's state, shaped as the back end's. */
function mcpStatus(state: string, prompt = false, text: string | null = null) {
  return {
    success: true, running: false, toolCount: 26, url: null, tokenInMemory: false, tokenStorage: null,
    earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state, text, prompt }, startFailure: null,
    tokenRecordProblem: null,
  };
}

const FOLLOWS = { timeout: 12000 };

describe("the Remote tab while the keyring cannot be read", () => {
  it.each([
    // The read put up the keyring's unlock prompt and waited for it: the prompt line says what to do.
    ["locked, its prompt up", mcpStatus("waiting", true, KEYRING_TEXTS.prompt), KEYRING_TEXTS.waiting, REMOTE_TEXTS.readPrompt, null],
    // The keyring's daemon is stopped: it answers nothing, and Save says why it is not offered.
    ["stopped", mcpStatus("waiting", false, KEYRING_TEXTS.waiting), KEYRING_TEXTS.waiting, KEYRING_TEXTS.waiting, REMOTE_TEXTS.saveWaits],
    // No Secret Service at all: the real reason, not a general one.
    ["without a credential store", mcpStatus("unavailable", false, KEYRING_TEXTS.noStore), KEYRING_TEXTS.noStore, KEYRING_TEXTS.noStore, null],
  ] as const)("never says Not configured, says why (%s), follows the keyring and then shows what it holds", async (_name, store, rejection, said, saveWhy) => {
    let status: Record<string, unknown> = store;
    let readable = false;
    const shell = installFakeShell()
      .on("mcp_status", () => status)
      .on("mcp_remote_status", () => {
        if (!readable) throw rejection;
        return { configured: true, url: "https://mcp.corp.example/mcp", change: null, unfinished: null };
      });
    render(<RemoteTab />);
    expect(await screen.findByText(said, { exact: false }, FOLLOWS)).toBeTruthy();
    expect(screen.getByTestId("remote-badge").textContent).toBe(REMOTE_TEXTS.notReadBadge);
    expect(screen.queryByText("Not configured")).toBeNull();
    expect(screen.queryByText(REMOTE_TEXTS.readFailed)).toBeNull();
    // Nothing to save over while what the keyring holds is not known, with the URL and token typed too.
    fireEvent.change(screen.getByPlaceholderText("https://your-server.example.com/mcp"), { target: { value: "https://mcp.corp.example/mcp" } });
    fireEvent.change(screen.getByPlaceholderText("Server token"), { target: { value: "t0ken" } });
    expect((screen.getByRole("button", { name: "Save connection" }) as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(screen.queryByTestId("remote-save-waits")?.textContent ?? null).toBe(saveWhy), FOLLOWS);
    // The keyring is unlocked (or continues, or a store comes): the tab reads it on its own and shows the truth.
    readable = true;
    status = mcpStatus("available");
    expect(await screen.findByText("Configured: https://mcp.corp.example/mcp", {}, FOLLOWS)).toBeTruthy();
    expect(screen.getByTestId("remote-badge").textContent).toBe("Configured");
    expect((screen.getByPlaceholderText("https://your-server.example.com/mcp") as HTMLInputElement).value).toBe("https://mcp.corp.example/mcp");
    expect((screen.getByRole("button", { name: "Save connection" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByTestId("remote-save-waits")).toBeNull();
    // Bounded: the store's state is asked, the keyring read again only when that changed or a backoff ran out.
    expect(shell.callsOf("mcp_remote_status").length).toBeLessThanOrEqual(4);
  }, 30000);

  it("says to answer the prompt while a save waits at it, also once the window's wait ended", async () => {
    let status: Record<string, unknown> = mcpStatus("available");
    let answer: (reply: unknown) => void = () => {};
    let remote: Record<string, unknown> = { configured: false, url: "", change: null, unfinished: null };
    installFakeShell()
      .on("mcp_status", () => status)
      .on("mcp_remote_status", () => remote)
      .on("mcp_remote_save", () => new Promise((resolve) => { answer = resolve; }));
    render(<RemoteTab />);
    await screen.findByText("Not configured");
    fireEvent.change(screen.getByPlaceholderText("https://your-server.example.com/mcp"), { target: { value: "https://mcp.corp.example/mcp" } });
    fireEvent.change(screen.getByPlaceholderText("Server token"), { target: { value: "t0ken" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    status = mcpStatus("waiting", true, KEYRING_TEXTS.prompt);
    expect(await screen.findByText(REMOTE_TEXTS.savePrompt, {}, FOLLOWS)).toBeTruthy();
    // The window's wait ends with the prompt still up: still what the user has to do, not "has not answered".
    remote = { configured: false, url: "", change: { action: "save", state: "pending" }, unfinished: null };
    act(() => answer({ pending: true, message: "The keyring has not answered; the connection is saved if it answers." }));
    await waitFor(() => expect(screen.queryByText("The keyring has not answered; the connection is saved if it answers.")).toBeNull());
    expect(screen.getByText(REMOTE_TEXTS.savePrompt)).toBeTruthy();
    // Answered at the prompt: saved, and said so.
    status = mcpStatus("available");
    remote = { configured: true, url: "https://mcp.corp.example/mcp", change: { action: "save", state: "done" }, unfinished: null };
    expect(await screen.findByText(REMOTE_TEXTS.saved, {}, FOLLOWS)).toBeTruthy();
    expect(screen.queryByText(REMOTE_TEXTS.savePrompt)).toBeNull();
  }, 30000);

  it("after a closed prompt offers Disconnect as the refusal says, which asks for the keyring's password again", async () => {
    const dismissedDelete = KEYRING_TEXTS.dismissedDelete
      .replace("the key stays in it. Removing the key", "the connection stays in it. Disconnecting it");
    expect(dismissedDelete).toContain("Disconnecting it shows the prompt again.");
    let status: Record<string, unknown> = mcpStatus("locked", false, dismissedDelete);
    let locked = true;
    const shell = installFakeShell()
      .on("mcp_status", () => status)
      .on("mcp_remote_status", () => {
        if (locked) throw KEYRING_TEXTS.locked.replace("saving a key", "saving the connection");
        return { configured: false, url: "", change: null, unfinished: null };
      })
      // The removal shows the prompt; the user answers it and the connection goes.
      .on("mcp_remote_save", () => {
        locked = false;
        status = mcpStatus("available");
        return { configured: false, url: "" };
      });
    render(<RemoteTab />);
    await waitFor(() => expect(screen.getByTestId("remote-badge").textContent).toBe(REMOTE_TEXTS.notReadBadge), FOLLOWS);
    const disconnect = await screen.findByRole("button", { name: "Disconnect future sessions" }, FOLLOWS);
    expect((disconnect as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Save connection" }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(disconnect);
    await screen.findByText("Not configured");
    expect(shell.callsOf("mcp_remote_save")).toEqual([{ url: DEFAULT_REMOTE_ENDPOINT, token: "", enabled: false }]);
    expect(screen.getByText(REMOTE_TEXTS.removed)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Disconnect future sessions" })).toBeNull();
  }, 30000);

  it.each([
    ["stopped", mcpStatus("waiting", false, KEYRING_TEXTS.waiting), KEYRING_TEXTS.waiting],
    ["without a credential store", mcpStatus("unavailable", false, KEYRING_TEXTS.noStore), KEYRING_TEXTS.noStore],
  ] as const)("offers no Disconnect while the keyring is %s: nothing could take it", async (_name, store, rejection) => {
    installFakeShell()
      .on("mcp_status", store)
      .on("mcp_remote_status", () => { throw rejection; });
    render(<RemoteTab />);
    await screen.findByText(rejection, { exact: false }, FOLLOWS);
    expect(screen.queryByRole("button", { name: "Disconnect future sessions" })).toBeNull();
  }, 30000);

  it("after a save refused at another instance's change reads its own status again and follows it", async () => {
    const busy = "Another Quorvelle on this data folder is still waiting for the keyring to answer its change of this entry; nothing was changed. Try again once the keyring has answered it.";
    let remote: Record<string, unknown> = { configured: true, url: "https://old.example/mcp", change: null, unfinished: null };
    installFakeShell()
      .on("mcp_status", mcpStatus("available"))
      .on("mcp_remote_status", () => remote)
      .on("mcp_remote_save", () => {
        // The other instance's change is made meanwhile.
        remote = { configured: true, url: "https://other.example/mcp", change: null, unfinished: null };
        throw busy;
      });
    render(<RemoteTab />);
    await screen.findByText("Configured: https://old.example/mcp");
    const endpoint = screen.getByPlaceholderText("https://your-server.example.com/mcp") as HTMLInputElement;
    fireEvent.change(endpoint, { target: { value: "https://mine.example/mcp" } });
    fireEvent.change(screen.getByPlaceholderText("Enter a token to update the connection"), { target: { value: "t0ken" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    expect(await screen.findByText(busy)).toBeTruthy();
    expect(await screen.findByText("Configured: https://other.example/mcp", {}, FOLLOWS)).toBeTruthy();
    // What the user typed stays for another try.
    expect(endpoint.value).toBe("https://mine.example/mcp");
    // Changed again later (the other instance disconnects): the tab follows on its own.
    remote = { configured: false, url: "", change: null, unfinished: null };
    expect(await screen.findByText("Not configured", {}, FOLLOWS)).toBeTruthy();
  }, 30000);

  it("tells of a change an earlier run left unanswered that the keyring does not hold, until dismissed", async () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const shell = installFakeShell()
      .on("mcp_remote_status", { configured: false, url: "", change: null, unfinished: { action: "save", at, checked: true } })
      .on("secrets_dismiss_unfinished", { success: true });
    render(<RemoteTab />);
    const note = await screen.findByTestId("remote-unfinished");
    expect(note.textContent).toContain("was not kept: Quorvelle closed before the keyring answered, and the keyring does not hold it. Save it again.");
    fireEvent.click(within(note).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("remote-unfinished")).toBeNull();
    // Only the line shown: a later change of the connection, recorded meanwhile by another Quorvelle, stays reported.
    await waitFor(() => expect(shell.callsOf("secrets_dismiss_unfinished")).toEqual([{ entries: [{ entry: "mcp:hosted-connection", at }] }]));
  });

  it("says an earlier run's unanswered change while the keyring is stopped, and follows its check without being left", async () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const line = { entry: "mcp:hosted-connection", label: "the Remote MCP connection", action: "save", at, checked: false };
    let store = mcpStatus("waiting", false, KEYRING_TEXTS.waiting);
    let remote: (() => Record<string, unknown>) = () => { throw KEYRING_TEXTS.waiting; };
    let report: Record<string, unknown>[] = [line];
    installFakeShell()
      .on("mcp_status", () => store)
      .on("mcp_remote_status", () => remote())
      .on("secrets_status", () => ({ success: true, available: true, credentialStore: store.credentialStore, writes: [], unfinished: report }));
    render(<RemoteTab />);
    // Stopped: the connection is not read, and its unanswered change is said all the same, as not checked yet.
    const note = await screen.findByTestId("remote-unfinished", {}, FOLLOWS);
    expect(note.textContent).toContain("Whether it was made is checked once the keyring can be read.");
    expect(screen.getByTestId("remote-badge").textContent).toBe(REMOTE_TEXTS.notReadBadge);
    // The keyring continues: the connection is read before the change is checked, then the check finds it made.
    store = mcpStatus("available");
    let reads = 0;
    remote = () => {
      reads += 1;
      return { configured: true, url: "https://mcp.corp.example/mcp", change: null, unfinished: reads === 1 ? { action: "save", at, checked: false } : null };
    };
    report = [];
    expect(await screen.findByText("Configured: https://mcp.corp.example/mcp", {}, FOLLOWS)).toBeTruthy();
    await waitFor(() => expect(screen.queryByTestId("remote-unfinished")).toBeNull(), FOLLOWS);
    expect(reads).toBeGreaterThan(1);
  }, 30000);

  it("says an earlier run's unanswered change while the connection is still being read, and follows its check", async () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const line = { entry: "mcp:hosted-connection", label: "the Remote MCP connection", action: "save", at, checked: false };
    let report: Record<string, unknown>[] = [line];
    installFakeShell()
      .on("mcp_status", mcpStatus("available"))
      // The read waits behind other work (the keyring answers it only much later).
      .on("mcp_remote_status", () => new Promise(() => {}))
      .on("secrets_status", () => ({ success: true, available: true, credentialStore: mcpStatus("available").credentialStore, writes: [], unfinished: report }));
    render(<RemoteTab />);
    const note = await screen.findByTestId("remote-unfinished", {}, FOLLOWS);
    expect(note.textContent).toContain("Whether it was made is checked once the keyring can be read.");
    expect(screen.getByTestId("remote-badge").textContent).toBe(REMOTE_TEXTS.readingBadge);
    // The store's look finds it not made: said while the read still waits.
    report = [{ ...line, checked: true }];
    await waitFor(() => expect(screen.getByTestId("remote-unfinished").textContent).toContain("was not kept"), FOLLOWS);
    expect(screen.getByTestId("remote-badge").textContent).toBe(REMOTE_TEXTS.readingBadge);
  }, 30000);

  it("drops a refusal's words that the keyring stays locked once it is unlocked", async () => {
    const refusal = KEYRING_TEXTS.dismissedDelete
      .replace("the key stays in it. Removing the key", "the connection stays in it. Disconnecting it");
    let status = mcpStatus("available");
    const url = "https://mcp.corp.example/mcp";
    installFakeShell()
      .on("mcp_status", () => status)
      .on("mcp_remote_status", { configured: true, url, change: null, unfinished: null })
      // The user closes the removal's prompt.
      .on("mcp_remote_save", () => {
        status = mcpStatus("locked", false, refusal);
        throw refusal;
      });
    render(<RemoteTab />);
    await screen.findByText(`Configured: ${url}`);
    fireEvent.click(screen.getByRole("button", { name: "Disconnect future sessions" }));
    expect((await screen.findByRole("alert")).textContent).toBe(refusal);
    // Another program unlocks the keyring: the connection is still there, and the keyring no longer locked.
    status = mcpStatus("available");
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull(), FOLLOWS);
    expect(screen.getByText(`Configured: ${url}`)).toBeTruthy();
  }, 30000);
});

describe("the Remote tab while the keyring has not answered", () => {
  it.each([
    ["made", { action: "save", state: "done" }, REMOTE_TEXTS.saved, true],
    ["refused at the prompt", { action: "save", state: "refused", error: "The keyring refused it." }, "The keyring refused it.", false],
    ["never answered", { action: "save", state: "unknown" }, REMOTE_TEXTS.unknown, false],
  ] as const)("says it is not answered yet, then what became of the save: %s", async (_name, change, said, configured) => {
    let status: Record<string, unknown> = { configured: false, url: "", change: null };
    const shell = installFakeShell()
      .on("mcp_remote_status", () => status)
      .on("mcp_remote_save", () => {
        status = { configured: false, url: "", change: { action: "save", state: "pending" } };
        return { pending: true, message: "The keyring has not answered; the connection is saved if it answers." };
      });
    render(<RemoteTab />);
    await waitFor(() => expect(shell.callsOf("mcp_remote_status")).toHaveLength(1));
    fireEvent.change(screen.getByPlaceholderText("https://your-server.example.com/mcp"), { target: { value: "https://mcp.corp.example/mcp" } });
    fireEvent.change(screen.getByPlaceholderText("Server token"), { target: { value: "t0ken" } });
    fireEvent.click(screen.getByRole("button", { name: "Save connection" }));
    // Not answered yet is no failure: said as such, and the tab does not take a second save meanwhile.
    expect(await screen.findByText("The keyring has not answered; the connection is saved if it answers.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect((screen.getByRole("button", { name: "Save connection" }) as HTMLButtonElement).disabled).toBe(true);
    // The keyring answers: the tab, asking again on its own, says so and shows what the keyring holds.
    status = { configured, url: configured ? "https://mcp.corp.example/mcp" : "", change };
    expect(await screen.findByText(said, {}, { timeout: 8000 })).toBeTruthy();
    expect(screen.getByText(configured ? "Configured" : "Not configured")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Save connection" }) as HTMLButtonElement).disabled).toBe(false);
  }, 15000);
});

describe("the Connected Accounts tab", () => {
  it("adds an account with the provider as label when none is given, and flips its connection", () => {
    render(<ConnectedAccountsTab />);
    expect(screen.getByText("No connected accounts")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Type" }), { target: { value: "mcp" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "linear" } });
    fireEvent.change(screen.getByPlaceholderText("Command or URL (e.g. npx mcp-server / https://…)"), { target: { value: " npx linear-mcp " } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(useConnectedAccountsStore.getState().accounts[0]).toMatchObject({ kind: "mcp", provider: "linear", label: "linear", endpoint: "npx linear-mcp", connected: false });
    expect(screen.getByText("linear · npx linear-mcp")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Connect" })[1]);
    expect(useConnectedAccountsStore.getState().accounts[0].connected).toBe(true);
    expect(screen.getByRole("button", { name: "Disconnect" })).toBeTruthy();
  });
});
