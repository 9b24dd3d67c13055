// The chat page in the running application over the fake shell: a question
// in plan mode and its answer, a stop, the page's own refusals, and the
// sidebar: its folder sections, the archive list and the actions menu.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { renderSignedIn } from "../test/render";
import { useAgentChatStore, useThreadChatStore } from "../chat/chatStore";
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

describe("chat sidebar", () => {
  const sidebar = () => screen.getByRole("complementary", { name: "Threads" });
  const section = (name: string) => within(sidebar()).getByRole("region", { name });
  /** The names shown in a section: folder names and conversation titles, in order. */
  const names = (el: HTMLElement) => Array.from(el.querySelectorAll(".qv-chat-row__title"), (n) => n.textContent);
  const menu = () => screen.queryByRole("menu", { name: "Conversation actions" });
  const menuItems = () => within(menu()!).getAllByRole("menuitem");
  const openActions = (label: string) => fireEvent.click(within(sidebar()).getByRole("button", { name: label }));
  const choose = (item: string) => fireEvent.click(within(menu()!).getByRole("menuitem", { name: item }));
  /** A conversation in a workspace's folder, made by the store as the page's first send makes it. */
  const conversation = (workspaceId: string, title: string) => {
    const chats = useThreadChatStore.getState();
    const ws = useWorkspaceStore.getState().workspaces.find((w) => w.id === workspaceId);
    const id = chats.create(workspaceId, ws?.workingDirectory ?? "/elsewhere", "claude", "plan");
    chats.rename(id, title);
    return id;
  };

  it("ends with the compact footer: profile, mode switch and settings, without the update line", async () => {
    await renderSignedIn("/chat");
    const footer = within(await screen.findByRole("complementary", { name: "Threads" })).getByRole("contentinfo", { name: "Profile and application controls" });
    expect(within(footer).getByRole("button", { name: "Open profile" })).toBeTruthy();
    expect(within(footer).getByRole("button", { name: "Open settings" })).toBeTruthy();
    expect(within(footer).getByRole("button", { name: /Switch to (light|dark) mode/ })).toBeTruthy();
    expect(footer.querySelector(".qv-update")).toBeNull();
  });

  it("lists pinned folders under Pinned and the others under Folders, hides system and archived folders, and keeps other conversations loose", async () => {
    const ws = useWorkspaceStore.getState();
    const proj = ws.createWorkspace("proj", 0, "/home/u/proj");
    const lib = ws.createWorkspace("Library", 0, "/home/u/lib");
    ws.createWorkspace("cache", 0, "/home/u/.cache");
    const old = ws.createWorkspace("old", 0, "/home/u/old");
    ws.archiveWorkspace(old, true);
    ws.createWorkspace("no folder", 0);
    conversation(old, "From an archived folder");
    conversation(proj, "Fix the build");
    await renderSignedIn("/chat");

    expect(within(section("Pinned")).getByText("Pin a folder to keep it here.")).toBeTruthy();
    // The folder holding the shown conversation starts expanded; a folder's name is its path's last part.
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build", "lib"]);
    const loose = sidebar().querySelector(":scope .qv-sidebar__body > ul.qv-chat-list") as HTMLElement;
    expect(names(loose)).toEqual(["From an archived folder"]);
    // A folder without conversations has no chevron.
    expect(within(sidebar()).queryByRole("button", { name: /(Expand|Collapse) lib/ })).toBeNull();

    const toggle = within(section("Folders")).getByRole("button", { name: "1 system folder hidden · Show" });
    fireEvent.click(toggle);
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build", "lib", ".cache"]);
    fireEvent.click(within(section("Folders")).getByRole("button", { name: "Hide system folders" }));
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build", "lib"]);

    // Pinning moves the folder to Pinned, by the actions button or a right click; unpinning moves it back.
    openActions("Actions for folder lib");
    expect(menuItems().map((i) => i.textContent)).toEqual(["Pin folder", "New thread in folder"]);
    choose("Pin folder");
    expect(menu()).toBeNull();
    expect(useWorkspaceStore.getState().workspaces.find((w) => w.id === lib)?.isPinned).toBe(true);
    expect(names(section("Pinned"))).toEqual(["lib"]);
    expect(within(section("Pinned")).queryByText("Pin a folder to keep it here.")).toBeNull();
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build"]);
    fireEvent.contextMenu(within(section("Pinned")).getByRole("button", { name: "Open folder lib" }));
    choose("Unpin folder");
    expect(names(section("Pinned"))).toEqual([]);
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build", "lib"]);

    // The chevron collapses a folder; opening an empty folder starts a draft in it, shown as its own row.
    fireEvent.click(within(sidebar()).getByRole("button", { name: "Collapse proj" }));
    expect(names(section("Folders"))).toEqual(["proj", "lib"]);
    fireEvent.click(within(sidebar()).getByRole("button", { name: "Open folder lib" }));
    expect(useThreadChatStore.getState().activeId).toBeNull();
    expect(useWorkspaceStore.getState().activeWorkspaceId).toBe(lib);
    expect(names(section("Folders"))).toEqual(["proj", "lib", "New thread"]);
    expect(within(section("Folders")).getByText("Draft")).toBeTruthy();
    expect(within(sidebar()).getByRole("button", { name: "Collapse lib" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "lib" })).toBeTruthy();
    // Opening a folder with conversations shows its first one.
    fireEvent.click(within(sidebar()).getByRole("button", { name: "Open folder proj" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Fix the build");
    expect(names(section("Folders"))).toEqual(["proj", "Fix the build", "lib"]);
  });

  it("archives a conversation into the archive list, shows it read-only there, and restores it", async () => {
    const proj = useWorkspaceStore.getState().createWorkspace("proj", 0, "/home/u/proj");
    const kept = conversation(proj, "Keep me");
    const id = conversation(proj, "Old idea");
    await renderSignedIn("/chat");
    const archiveToggle = () => within(sidebar()).getByRole("button", { name: "Archived threads" });
    fireEvent.click(archiveToggle());
    expect(archiveToggle().getAttribute("aria-expanded")).toBe("true");
    expect(within(sidebar()).getByText("No archived threads")).toBeTruthy();

    openActions("Actions for Old idea");
    expect(menuItems().map((i) => i.textContent)).toEqual(["Rename", "Archive", "Delete thread"]);
    choose("Archive");
    // Archiving the shown conversation shows a new draft; the row moves from its folder to the archive list.
    expect(useThreadChatStore.getState().activeId).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("New thread");
    expect(names(section("Folders"))).not.toContain("Old idea");
    expect(within(sidebar()).queryByText("No archived threads")).toBeNull();
    const archivedRow = within(sidebar()).getByRole("button", { name: /^Old idea/ });

    // An archived conversation opens read-only and leaves the archive list open.
    fireEvent.click(archivedRow);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Old idea");
    expect(screen.getByText(/This thread is archived\./)).toBeTruthy();
    expect(screen.getByRole("textbox", { name: "Message" })).toHaveProperty("disabled", true);
    expect(archiveToggle().getAttribute("aria-expanded")).toBe("true");
    fireEvent.contextMenu(within(sidebar()).getByRole("button", { name: /^Old idea/ }));
    expect(menuItems().map((i) => i.textContent)).toEqual(["Rename", "Restore", "Delete thread"]);
    choose("Restore");
    expect(useThreadChatStore.getState().sessions.find((s) => s.id === id)?.archived).toBe(false);
    expect(within(sidebar()).getByText("No archived threads")).toBeTruthy();
    expect(names(section("Folders"))).toEqual(["proj", "Old idea", "Keep me"]);
    // Un-archiving leaves the selection alone; the composer opens again.
    expect(useThreadChatStore.getState().activeId).toBe(id);
    expect(screen.getByRole("textbox", { name: "Message" })).toHaveProperty("disabled", false);

    // Selecting a conversation that is not archived closes the archive list, and so does "New thread".
    fireEvent.click(within(section("Folders")).getByRole("button", { name: /^Keep me/ }));
    expect(useThreadChatStore.getState().activeId).toBe(kept);
    expect(archiveToggle().getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(archiveToggle());
    fireEvent.click(within(sidebar()).getByRole("button", { name: "New thread" }));
    expect(archiveToggle().getAttribute("aria-expanded")).toBe("false");
  });

  it("renames and deletes through the actions menu, asking first; the keys move between enabled items", async () => {
    const proj = useWorkspaceStore.getState().createWorkspace("proj", 0, "/home/u/proj");
    const id = conversation(proj, "Draft notes");
    await renderSignedIn("/chat");
    const prompt = vi.spyOn(window, "prompt");
    const confirm = vi.spyOn(window, "confirm");
    const title = () => useThreadChatStore.getState().sessions.find((s) => s.id === id)?.title;

    // Rename: the prompt starts with the title; a blank or cancelled answer changes nothing.
    for (const [answer, expected] of [[null, "Draft notes"], ["", "Draft notes"], ["  Release plan  ", "Release plan"]] as const) {
      prompt.mockReturnValueOnce(answer);
      openActions(`Actions for ${title()}`);
      choose("Rename");
      expect(menu()).toBeNull();
      expect(prompt).toHaveBeenLastCalledWith("Rename thread", "Draft notes");
      expect(title(), String(answer)).toBe(expected);
    }
    expect(within(section("Folders")).getByRole("button", { name: /^Release plan/ })).toBeTruthy();

    // Keys: the first item takes focus; arrows wrap, Home and End jump, Escape closes.
    openActions("Actions for Release plan");
    const [rename, archive, del] = menuItems();
    expect(document.activeElement).toBe(rename);
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    const walk: [string, HTMLElement][] = [
      ["ArrowDown", archive], ["ArrowDown", del], ["ArrowDown", rename], ["ArrowUp", del], ["Home", rename], ["End", del], ["ArrowUp", archive],
    ];
    for (const [k, focused] of walk) {
      key(k);
      expect(document.activeElement, k).toBe(focused);
    }
    key("Escape");
    expect(menu()).toBeNull();
    // A press outside the menu and a scroll of the list close it too.
    openActions("Actions for Release plan");
    fireEvent.pointerDown(screen.getByRole("log", { name: "Conversation" }));
    expect(menu()).toBeNull();
    openActions("Actions for Release plan");
    fireEvent.scroll(sidebar().querySelector(".qv-sidebar__body")!);
    expect(menu()).toBeNull();

    // Delete asks first; declining keeps the conversation.
    confirm.mockReturnValueOnce(false);
    openActions("Actions for Release plan");
    choose("Delete thread");
    expect(confirm).toHaveBeenLastCalledWith("Delete this saved conversation? Your workspace files will be kept.");
    expect(title()).toBe("Release plan");
    confirm.mockReturnValueOnce(true);
    openActions("Actions for Release plan");
    choose("Delete thread");
    expect(useThreadChatStore.getState().sessions).toEqual([]);
    expect(useThreadChatStore.getState().activeId).toBeNull();
    expect(within(sidebar()).queryByRole("button", { name: /^Release plan/ })).toBeNull();
  });

  it("while a reply runs, archive and delete are disabled and the keys skip them; both come back with the answer", async () => {
    const proj = useWorkspaceStore.getState().createWorkspace("proj", 0, "/home/u/proj");
    const id = conversation(proj, "Busy");
    const { shell } = await renderSignedIn("/chat");
    let answer: (v: unknown) => void = () => {};
    shell.on("chat_send", () => new Promise((r) => (answer = r)));
    await ask("Take your time");
    await waitFor(() => expect(useThreadChatStore.getState().requests[id]).toBeTruthy());
    expect(within(section("Folders")).getByText("Working")).toBeTruthy();

    openActions("Actions for Busy");
    const [rename, archive, del] = menuItems();
    expect([rename, archive, del].map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, true, true]);
    expect(document.activeElement).toBe(rename);
    for (const k of ["ArrowDown", "ArrowUp", "End"]) {
      fireEvent.keyDown(document.activeElement!, { key: k });
      expect(document.activeElement, k).toBe(rename);
    }
    fireEvent.click(archive);
    fireEvent.click(del);
    expect(useThreadChatStore.getState().sessions.find((s) => s.id === id)?.archived).toBe(false);

    // The answer arrives while the menu is open: its items follow at once.
    act(() => answer({ success: true, text: "Done now.", error: null, cancelled: false }));
    await screen.findByText("Done now.");
    expect(menuItems().map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false]);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement).toBe(menuItems()[2]);
    choose("Archive");
    expect(useThreadChatStore.getState().sessions.find((s) => s.id === id)?.archived).toBe(true);
  });

  it("the Agent panel lists its agents flat and offers the archive only once an agent is archived", async () => {
    await renderSignedIn("/agent");
    const agents = screen.getByRole("complementary", { name: "Agents" });
    expect(within(agents).getByText("Create your first agent with +")).toBeTruthy();
    expect(within(agents).queryByRole("button", { name: /Archived agents/ })).toBeNull();
    const chats = useAgentChatStore.getState();
    act(() => {
      chats.create("", "/home/u/proj", "codex", "plan");
      chats.archive(chats.create("", "/home/u/old", "codex", "plan"), true);
    });
    expect(names(agents)).toEqual(["New agent"]);
    expect(within(agents).getByText("Ready to work in this folder")).toBeTruthy();
    fireEvent.click(within(agents).getByRole("button", { name: "Archived agents" }));
    expect(names(agents)).toEqual(["New agent", "New agent"]);
    fireEvent.click(within(agents).getAllByRole("button", { name: "Actions for New agent" })[1]);
    expect(menuItems().map((i) => i.textContent)).toEqual(["Rename", "Restore", "Delete agent"]);
  });
});
