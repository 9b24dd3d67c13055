import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { useNotificationStore } from "../stores/notificationStore";
import { currentPath, renderSignedIn } from "../test/render";
import { MCP_START_FAILED_TITLE, mcpStartFailureNotice } from "./mcpStartNotice";

const error = "Could not listen on 127.0.0.1:3847: Address already in use";
const advice = "Another program is using port 3847: stop it, then press Start; or quit Quorvelle, set another port in the settings file /h/config.json (create it holding {\"mcp.port\": 3848} if it is missing, else add \"mcp.port\": 3848 to the object in it), and start Quorvelle again.";
const status = (running: boolean, startFailure: unknown = null) => ({
  success: true, running, toolCount: 26, url: running ? "http://127.0.0.1:3847/mcp" : null, tokenInMemory: false, tokenStorage: running ? "keyring" : null, earlierTokenAccepted: false, earlierTokenStored: null, credentialStore: { state: "available", text: null, prompt: false }, startFailure,
});
const failure = (automatic: boolean, at = 7) => ({ error, advice, automatic, at });

describe("the notice of a failed automatic MCP start", () => {
  it.each([
    ["running", status(true), false],
    ["stopped without a failure", status(false), false],
    ["a failed start the user made (the tab shows it)", status(false, failure(false)), false],
    ["a failed automatic start", status(false, failure(true)), true],
    ["a failed reply", { success: false, error: "x" }, false],
  ])("%s", (_name, reply, notifies) => {
    const n = mcpStartFailureNotice(reply);
    expect(n !== null).toBe(notifies);
    if (n) {
      expect(n.title).toBe(MCP_START_FAILED_TITLE);
      expect(n.text).toBe(`${error}. Agents start without it. ${advice}`);
      expect(n.path).toBe("/settings/mcpServers");
    }
  });

  it("reaches the title bar once, whether the page reads the status before or after the failure, and leads to the MCP tab", async () => {
    const user = userEvent.setup();
    const { shell } = await renderSignedIn("/");
    const bell = () => screen.getByRole("button", { name: "Notifications" });
    expect(bell().getAttribute("aria-disabled")).toBe("true");

    // The page read the status before the start had failed; the failure's event comes later.
    shell.on("mcp_status", status(false, failure(true)));
    act(() => shell.emit("mcp:status-change", { running: false }));
    await waitFor(() => expect(bell().getAttribute("aria-disabled")).toBeNull());
    // Read again (another status event): still one notification.
    act(() => shell.emit("mcp:status-change", { running: false }));
    await act(async () => {
      await Promise.resolve();
    });
    expect(useNotificationStore.getState().items).toHaveLength(1);
    expect(screen.getByText("1 notification")).toBeTruthy();

    await user.click(bell());
    const menu = await screen.findByRole("menu", { name: "Notifications" });
    const item = within(menu).getByRole("menuitem");
    expect(item.textContent).toContain(MCP_START_FAILED_TITLE);
    expect(item.textContent).toContain(advice);
    await user.click(item);
    await waitFor(() => expect(currentPath()).toBe("/settings/mcpServers"));
    expect(bell().getAttribute("aria-disabled")).toBe("true");
    // The same failure read again after it was dismissed does not come back.
    act(() => shell.emit("mcp:status-change", { running: false }));
    await act(async () => {
      await Promise.resolve();
    });
    expect(useNotificationStore.getState().items).toHaveLength(0);
  });
});
