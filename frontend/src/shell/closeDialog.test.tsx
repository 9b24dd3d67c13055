import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { closeMessage } from "./CloseDialog";
import { ErrorBoundary } from "./ErrorBoundary";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { renderSignedIn } from "../test/render";

describe("close confirmation", () => {
  it("words the running count", () => {
    // With nothing running the question speaks of no terminals.
    expect(closeMessage(0)).toBe("Nothing is running. Quorvelle will close.");
    expect(closeMessage(0, true)).toBe("Unsaved changes in the editor will be lost.");
    expect(closeMessage(1)).toBe("1 terminal still running. All processes will be terminated.");
    expect(closeMessage(3)).toBe("3 terminals still running. All processes will be terminated.");
    expect(closeMessage(2, true)).toBe("2 terminals still running. All processes will be terminated. Unsaved changes in the editor will be lost.");
    // Terminals agents opened through MCP show in no workspace: the text says where the count comes from.
    expect(closeMessage(3, false, 1)).toBe("3 terminals still running, 1 of them opened by an agent. All processes will be terminated.");
    expect(closeMessage(4, true, 2)).toBe(
      "4 terminals still running, 2 of them opened by agents. All processes will be terminated. Unsaved changes in the editor will be lost.");
  });

  it("says which keyring changes still wait, how long a close waits for them and what becomes of the rest", () => {
    expect(closeMessage(0, false, 0, ["API key \u201cKey H\u201d"], 30)).toBe(
      "1 change is still waiting for the keyring to answer (API key \u201cKey H\u201d). Closing waits up to 30 seconds for it; " +
        "if it is not answered by then, the next start checks the keyring and lists it in Settings → API Keys unless it was made.");
    expect(closeMessage(2, false, 0, ["API key \u201cKey H\u201d", "API key \u201cKey J\u201d"], 30, ["secret:apikey-h", "secret:apikey-j"])).toBe(
      "2 terminals still running. All processes will be terminated. " +
        "2 changes are still waiting for the keyring to answer (API key \u201cKey H\u201d, API key \u201cKey J\u201d). " +
        "Closing waits up to 30 seconds for them; any that are not answered by then are checked by the next start, " +
        "which lists in Settings → API Keys those not made.");
  });

  it.each([
    // Each kind of line is listed on its own tab; the sentence names only the tabs of the kinds present.
    [["mcp:token"], "lists it in Settings → MCP Servers unless it was made."],
    [["mcp:hosted-connection"], "lists it in Settings → Remote unless it was made."],
    [["secret:apikey-a"], "lists it in Settings → API Keys unless it was made."],
    [["mcp:token", "mcp:token"], "which lists in Settings → MCP Servers those not made."],
    [["secret:apikey-a", "mcp:hosted-connection"],
      "which lists those not made in Settings: the keys under API Keys and the Remote MCP connection under Remote."],
    [["mcp:hosted-connection", "brisquel:api-key", "mcp:token"],
      "which lists those not made in Settings: the keys under API Keys, the MCP token under MCP Servers and the Remote MCP connection under Remote."],
  ])("says where the next start lists the lines of %j", (entries, where) => {
    const labels = entries.map((e) => `change of ${e}`);
    const said = closeMessage(0, false, 0, labels, 30, entries);
    expect(said.endsWith(where), said).toBe(true);
  });

  it("names the first ten changes and counts the rest", () => {
    const labels = Array.from({ length: 1250 }, (_, i) => `API key \u201cKey ${i}\u201d`);
    const said = closeMessage(0, false, 0, labels, 30, labels.map((_, i) => `secret:apikey-${i}`));
    expect(said).toContain("1,250 changes are still waiting for the keyring to answer (API key \u201cKey 0\u201d, ");
    expect(said).toContain("API key \u201cKey 9\u201d and 1,240 more). Closing waits up to 30 seconds for them;");
    expect(said).not.toContain("Key 10\u201d");
  });

  it("a close that waits for the keyring keeps the dialog, says so, and takes no second Close", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    let confirmed = 0;
    shell.on("window_confirm_close", () => {
      confirmed += 1;
      queueMicrotask(() => shell.emit("app:close-waiting", { keyringChanges: ["API key \u201cKey C\u201d"], keyringWaitSeconds: 30 }));
      return null;
    });
    act(() => shell.emit("app:close-request", { runningCount: 0, keyringChanges: ["API key \u201cKey C\u201d"], keyringWaitSeconds: 30 }));
    const dialog = await screen.findByRole("alertdialog", { name: "Close Application?" });
    expect(dialog.textContent).toContain("1 change is still waiting for the keyring to answer (API key \u201cKey C\u201d).");
    expect(dialog.textContent).not.toContain("terminal");
    await user.click(screen.getByRole("button", { name: "Close" }));
    const waiting = await screen.findByRole("alertdialog", { name: "Closing…" });
    expect(waiting.textContent).toContain(
      "Waiting for the keyring to answer 1 change (API key \u201cKey C\u201d). Quorvelle closes as soon as it answers, or in 30 seconds at the latest.");
    expect(screen.getByRole("button", { name: "Close" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
    await user.keyboard("{Escape}");
    expect(screen.getByRole("alertdialog", { name: "Closing…" })).toBeTruthy();
    expect(confirmed).toBe(1);
  });

  it("the back end's count of terminals agents opened reaches the dialog", async () => {
    const { shell } = await renderSignedIn("/");
    act(() => shell.emit("app:close-request", { runningCount: 3, mcpTerminalCount: 1 }));
    const dialog = await screen.findByRole("alertdialog", { name: "Close Application?" });
    expect(dialog.textContent).toContain("3 terminals still running, 1 of them opened by an agent. All processes will be terminated.");
    act(() => shell.emit("app:close-request", { runningCount: 2 }));
    await waitFor(() => expect(dialog.textContent).toContain("2 terminals still running. All processes will be terminated."));
  });

  it("the close button asks the back end, whose close request opens the dialog even with nothing running", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    shell.on("window_close", () => {
      queueMicrotask(() => shell.emit("app:close-request", { runningCount: 0 }));
      return null;
    });
    await user.click(screen.getByRole("button", { name: "Close window" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Close Application?" });
    expect(dialog.textContent).toContain("Nothing is running. Quorvelle will close.");
    expect(dialog.textContent).not.toContain("terminal");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });

  it("Cancel, Escape and the backdrop close the dialog and nothing else happens", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    const open = () => act(() => shell.emit("app:close-request", { runningCount: 2 }));

    open();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();

    open();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).toBeNull();

    open();
    await user.pointer({ keys: "[MouseLeft]", target: document.querySelector(".qv-dialog-backdrop")! });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(shell.callsOf("window_confirm_close")).toHaveLength(0);
    expect(shell.callsOf("terminal_kill")).toHaveLength(0);
  });

  it("Close ends the active workspace's running terminals before confirming", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    const store = useWorkspaceStore.getState();
    const id = store.createWorkspace("w", 2, "/p", "bash");
    const [a, b] = useWorkspaceStore.getState().workspaces[0].slots;
    store.updateSlot(id, a.id, { status: "running" });
    store.updateSlot(id, b.id, { status: "running" });
    const order: string[] = [];
    shell.on("terminal_kill", (args: Record<string, unknown>) => { order.push(`kill ${args.id}`); return { success: true }; });
    shell.on("window_confirm_close", () => { order.push("confirm"); return null; });

    act(() => shell.emit("app:close-request", { runningCount: 2 }));
    expect(screen.getByRole("alertdialog").textContent).toContain("2 terminals still running.");
    expect(useUiStore.getState().runningCount).toBe(2);
    await user.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(order).toEqual([`kill ${a.id}`, `kill ${b.id}`, "confirm"]));
    expect(useWorkspaceStore.getState().workspaces[0].slots.map((s) => s.status)).toEqual(["idle", "idle"]);
    // The window goes once the back end has stopped everything: the dialog stays until then.
    expect(screen.getByRole("alertdialog", { name: "Closing…" })).toBeTruthy();
  });

  it("once Close is pressed nothing takes the close back, and the dialog stays until the window goes", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    const store = useWorkspaceStore.getState();
    const id = store.createWorkspace("w", 1, "/p", "bash");
    const [slot] = useWorkspaceStore.getState().workspaces[0].slots;
    store.updateSlot(id, slot.id, { status: "running" });
    // A shell deaf to the hangup: its kill waits out the grace.
    let endKill = () => {};
    shell.on("terminal_kill", () => new Promise((resolve) => { endKill = () => resolve({ success: true }); }));
    shell.on("window_confirm_close", () => null);

    act(() => shell.emit("app:close-request", { runningCount: 1 }));
    await user.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(shell.callsOf("terminal_kill")).toHaveLength(1));
    const dialog = screen.getByRole("alertdialog");
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Close" })).toHaveProperty("disabled", true);
    expect(dialog.querySelector(".qv-dialog__title")!.textContent).toBe("Closing…");
    // Neither Cancel, Escape, the backdrop nor the dialog's own close button hides it.
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    await user.keyboard("{Escape}");
    await user.pointer({ keys: "[MouseLeft]", target: document.querySelector(".qv-dialog-backdrop")! });
    await user.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.getByRole("alertdialog")).toBe(dialog);
    expect(useUiStore.getState().closeConfirmOpen).toBe(true);

    act(() => endKill());
    await waitFor(() => expect(shell.callsOf("window_confirm_close")).toHaveLength(1));
    expect(screen.getByRole("alertdialog", { name: "Closing…" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
  });

  it("a close the back end did not take leaves the window and asks again", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    shell.on("window_confirm_close", () => { throw new Error("no window"); });
    act(() => shell.emit("app:close-request", { runningCount: 0 }));
    await user.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Close" })).toHaveProperty("disabled", false));
    expect(screen.getByRole("alertdialog", { name: "Close Application?" })).toBeTruthy();
    expect(useUiStore.getState().closing).toBe(false);
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("the page tells the back end whether the editor holds unsaved edits, at load and on each change", async () => {
    useUiStore.getState().setEditorDirty(false);
    const { shell } = await renderSignedIn("/");
    expect(shell.callsOf("window_set_unsaved_edits")).toEqual([{ unsaved: false }]);
    act(() => useUiStore.getState().setEditorDirty(true));
    act(() => useUiStore.getState().setEditorDirty(true));
    act(() => useUiStore.getState().setEditorDirty(false));
    expect(shell.callsOf("window_set_unsaved_edits")).toEqual([{ unsaved: false }, { unsaved: true }, { unsaved: false }]);
  });

  it("Tab stays inside the dialog", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    act(() => shell.emit("app:close-request", { runningCount: 1 }));
    const dialog = screen.getByRole("alertdialog");
    for (let i = 0; i < 5; i++) {
      await user.tab();
      expect(dialog.contains(document.activeElement), `tab ${i}`).toBe(true);
    }
    await user.tab({ shift: true });
    expect(dialog.contains(document.activeElement)).toBe(true);
  });
});

describe("error boundary", () => {
  function Boom(): never {
    throw new Error("workspace layout is corrupt");
  }

  it("replaces the view with the failure and returns home", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    window.location.hash = "/settings";
    let broken = true;
    function Maybe() {
      return broken ? <Boom /> : <p>fine</p>;
    }
    render(<ErrorBoundary><Maybe /></ErrorBoundary>);
    const panel = screen.getByRole("alert");
    expect(panel.textContent).toContain("Something went wrong");
    expect(panel.querySelector("pre")!.textContent).toBe("workspace layout is corrupt");
    broken = false;
    await user.click(screen.getByRole("button", { name: "Return Home" }));
    expect(window.location.hash).toBe("#/");
    expect(screen.getByText("fine")).toBeTruthy();
  });

  it("after a failure in the application the window can still be closed: the panel closes it, and no dialog is waited for", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    expect(shell.listenerCount("app:close-request")).toBe(1);
    // Stored data the pages cannot read.
    act(() => useWorkspaceStore.setState({ workspaces: null as never }));
    const panel = await screen.findByRole("alert");
    expect(panel.textContent).toContain("Something went wrong");
    // The back end lets a window-manager close through once no page listens for its close request.
    await waitFor(() => expect(shell.listenerCount("app:close-request")).toBe(0));
    await user.click(screen.getByRole("button", { name: "Close window" }));
    expect(shell.callsOf("window_confirm_close")).toHaveLength(1);
  });
});
