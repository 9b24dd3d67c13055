// The chat page in the running application over the fake shell: a question
// in plan mode and its answer, a stop, and the page's own refusals.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { renderSignedIn } from "../test/render";
import { useThreadChatStore } from "../chat/chatStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { CHAT_PAGE_TEXTS, elapsedText, menuPosition, providerLockedText, sinceText } from "../chat/chatModel";

const withFolder = () => useWorkspaceStore.getState().createWorkspace("proj", 0, "/home/u/proj");

async function ask(text: string) {
  const box = await screen.findByRole("textbox", { name: "Message" });
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: "Enter" });
}

describe("chat page", () => {
  it("asks in plan mode and shows the answer", async () => {
    withFolder();
    const { shell } = await renderSignedIn("/chat");
    shell.on("chat_send", () => ({ success: true, text: "It is a C++ project.", error: null, cancelled: false }));
    fireEvent.change(await screen.findByRole("combobox", { name: "Choose existing workspace" }), {
      target: { value: useWorkspaceStore.getState().workspaces[0].id },
    });
    await ask("What is in here?");
    const log = await screen.findByRole("log", { name: "Conversation" });
    await within(log).findByText("It is a C++ project.");
    expect(within(log).getByText("You")).toBeTruthy();
    const [call] = shell.callsOf("chat_send");
    expect(call.request).toMatchObject({ provider: "claude", folder: "/home/u/proj", mode: "plan" });
    expect(screen.getByRole("combobox", { name: "Chat provider" })).toHaveProperty("disabled", true);
    // The locked select says why when clicked.
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByTitle(providerLockedText("thread")));
    expect(screen.getByRole("status").textContent).toBe("The provider is fixed for this thread. Start a new thread to use another CLI.");
  });

  it("a running request shows its elapsed time and, after 30 s without an answer, what the CLI may be waiting for", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    try {
      withFolder();
      const { shell } = await renderSignedIn("/chat");
      let finish: (v: unknown) => void = () => {};
      shell.on("chat_send", () => new Promise((r) => (finish = r)));
      fireEvent.change(await screen.findByRole("combobox", { name: "Choose existing workspace" }), {
        target: { value: useWorkspaceStore.getState().workspaces[0].id },
      });
      await ask("Anyone there?");
      const log = await screen.findByRole("log", { name: "Conversation" });
      await within(log).findByText("0:00");
      act(() => vi.advanceTimersByTime(29_000));
      expect(within(log).getByText("0:29")).toBeTruthy();
      expect(within(log).queryByText(CHAT_PAGE_TEXTS.slowAnswer)).toBeNull();
      act(() => vi.advanceTimersByTime(1_000));
      expect(within(log).getByText("0:30")).toBeTruthy();
      expect(within(log).getByRole("status").textContent).toBe(CHAT_PAGE_TEXTS.slowAnswer);
      expect(CHAT_PAGE_TEXTS.slowAnswer).toMatch(/network or for a sign-in/);
      act(() => finish({ success: true, text: "Here.", error: null, cancelled: false }));
      await within(log).findByText("Here.");
      expect(within(log).queryByText(CHAT_PAGE_TEXTS.slowAnswer)).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("stops a running request and records the notice", async () => {
    withFolder();
    const { shell } = await renderSignedIn("/chat");
    let finish: (v: unknown) => void = () => {};
    shell.on("chat_send", () => new Promise((r) => (finish = r)));
    shell.on("chat_cancel", () => {
      finish({ success: false, text: "", error: "Stopped.", cancelled: true });
      return true;
    });
    fireEvent.change(await screen.findByRole("combobox", { name: "Choose existing workspace" }), {
      target: { value: useWorkspaceStore.getState().workspaces[0].id },
    });
    await ask("Slow question");
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    await screen.findByText("Response stopped.");
    expect(shell.callsOf("chat_cancel")[0].id).toBe((shell.callsOf("chat_send")[0].request as { id: string }).id);
    await screen.findByRole("button", { name: "Send message" });
  });

  it("\"Open a folder\" runs the agent in the picked folder, never in one that differs only in case or slashes", async () => {
    withFolder();
    const { shell } = await renderSignedIn("/chat");
    shell.on("chat_send", () => ({ success: true, text: "Done.", error: null, cancelled: false }));
    const cases: [picked: string, runsIn: string, workspaces: number][] = [
      ["/home/u/Proj", "/home/u/Proj", 2],
      ["/home/u/proj/", "/home/u/proj", 2],
      ["\\home\\u\\proj", "\\home\\u\\proj", 3],
    ];
    for (const [i, [picked, runsIn, workspaces]] of cases.entries()) {
      shell.on("dialog_open_directory", { canceled: false, filePaths: [picked] });
      fireEvent.click(await screen.findByRole("button", { name: "New thread" }));
      fireEvent.click(await screen.findByRole("button", { name: /Open a folder|^proj$|^Proj$/ }));
      await waitFor(() => expect(useWorkspaceStore.getState().workspaces).toHaveLength(workspaces));
      await ask(`question ${i}`);
      await waitFor(() => expect(shell.callsOf("chat_send")).toHaveLength(i + 1));
      expect(shell.callsOf("chat_send")[i].request, picked).toMatchObject({ folder: runsIn });
      const active = useWorkspaceStore.getState().getActiveWorkspace();
      expect(active?.workingDirectory, picked).toBe(runsIn);
    }
  });

  it("refuses without a folder and a Grok model outside the rule, keeping the text", async () => {
    await renderSignedIn("/chat");
    await ask("hello");
    expect((await screen.findByRole("alert")).textContent).toBe(CHAT_PAGE_TEXTS.noFolder);
    expect(screen.getByRole("textbox", { name: "Message" })).toHaveProperty("value", "hello");

    act(() => {
      withFolder();
    });
    fireEvent.change(await screen.findByRole("combobox", { name: "Choose existing workspace" }), {
      target: { value: useWorkspaceStore.getState().workspaces[0].id },
    });
    fireEvent.change(screen.getByRole("combobox", { name: "Chat provider" }), { target: { value: "grok" } });
    fireEvent.change(await screen.findByPlaceholderText("xai/grok-..."), { target: { value: "xai/grok-4 fast" } });
    await ask("hello");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(CHAT_PAGE_TEXTS.grokModel));
    expect(useThreadChatStore.getState().sessions).toHaveLength(0);
  });
});

describe("chat page rules", () => {
  it("places the actions menu inside the window and writes ages", () => {
    expect(menuPosition(2, 2, 1000, 800)).toEqual({ left: 8, top: 8 });
    expect(menuPosition(990, 790, 1000, 800)).toEqual({ left: 808, top: 646 });
    const now = 10 * 86_400_000;
    expect([0, 59_999, 60_000, 3_599_999, 3_600_000, 86_399_999, 86_400_000].map((ago) => sinceText(now - ago, now)))
      .toEqual(["now", "now", "1m", "59m", "1h", "23h", "1d"]);
    expect([0, 999, 7_000, 59_999, 90_000, 725_000].map(elapsedText)).toEqual(["0:00", "0:00", "0:07", "0:59", "1:30", "12:05"]);
  });
});
