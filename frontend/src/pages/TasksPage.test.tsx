import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { STATUSES, useBoardTaskStore, type TaskStatus } from "../board/boardTaskStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { installFakeShell } from "../test/fakeShell";
import TasksPage from "./TasksPage";

let where = "";
function Probe() {
  where = useLocation().pathname;
  return null;
}
const show = (state?: unknown) =>
  render(
    <MemoryRouter initialEntries={[{ pathname: "/quorboard", state }]} useTransitions={false}>
      <TasksPage />
      <Probe />
    </MemoryRouter>,
  );
const shell = () =>
  installFakeShell().on("dialog_register_directory", { success: true }).on("file_list", { success: false, error: "ENOENT" });

describe("TasksPage", () => {
  it("creates a task under the selected project with Ctrl+Enter", async () => {
    const user = userEvent.setup();
    shell();
    const proj = useWorkspaceStore.getState().createWorkspace("proj", 0, "/proj");
    useWorkspaceStore.getState().createWorkspace("old", 0, "/old");
    useWorkspaceStore.getState().archiveWorkspace(useWorkspaceStore.getState().workspaces[1].id, true);
    show();
    const select = screen.getByRole("combobox", { name: "QuorBoard project" });
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["All projects", "proj"]);
    await user.selectOptions(select, proj);
    await user.click(screen.getByRole("button", { name: "Create new task" }));
    const dialog = screen.getByRole("dialog", { name: "New task" });
    expect(document.activeElement).toBe(within(dialog).getByPlaceholderText("Task title..."));
    expect(within(dialog).getByRole("button", { name: "Create task" }).hasAttribute("disabled")).toBe(true);
    await user.type(within(dialog).getByPlaceholderText("Task title..."), "Ship it");
    await user.type(within(dialog).getByPlaceholderText("bug, feature, urgent"), "a, ,b{Control>}{Enter}{/Control}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useBoardTaskStore.getState().tasks).toMatchObject([{ title: "Ship it", tags: ["a", "b"], workspaceId: proj }]);
    expect(screen.getByRole("list", { name: "To Do column, 1 tasks" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Task: Ship it, priority medium, status todo" })).toBeTruthy();
  });

  it("clears a field emptied in the edit dialog and keeps the task's identity", async () => {
    const user = userEvent.setup();
    shell();
    const id = useBoardTaskStore.getState().addTask({
      title: "Build", description: "", status: "todo", priority: "low", command: "make", workspaceId: "w-1",
    });
    const before = useBoardTaskStore.getState().tasks[0];
    show();
    // The card's buttons answer Enter without picking the card up.
    screen.getByRole("button", { name: 'Edit task "Build"' }).focus();
    await user.keyboard("{Enter}");
    const dialog = screen.getByRole("dialog", { name: "Edit task" });
    await user.clear(within(dialog).getByPlaceholderText("npm run build"));
    await user.click(within(within(dialog).getByRole("radiogroup", { name: "Status" })).getByRole("radio", { name: "Done" }));
    await user.click(within(dialog).getByRole("button", { name: "Save changes" }));
    const after = useBoardTaskStore.getState().tasks[0];
    expect(after).toMatchObject({ id, createdAt: before.createdAt, workspaceId: "w-1", status: "done" });
    expect(after.command).toBeUndefined();
  });

  it("announces a keyboard move with the task's title and the columns' names", async () => {
    const user = userEvent.setup();
    shell();
    useBoardTaskStore.getState().addTask({ title: "Write the notes", description: "", status: "todo", priority: "low" });
    const id = useBoardTaskStore.getState().tasks[0].id;
    // A laid-out board: the five columns side by side, the card in its column.
    const columns = STATUSES.map((s) => s.status);
    const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const column = this.closest<HTMLElement>("[data-status]");
      const at = column ? columns.indexOf(column.dataset.status as TaskStatus) : -1;
      if (at < 0) return new DOMRect(0, 0, 0, 0);
      return this === column ? new DOMRect(at * 200, 0, 180, 600) : new DOMRect(at * 200 + 10, 40, 160, 80);
    });
    try {
      show();
      const card = screen.getByRole("button", { name: /^Task: Write the notes/ });
      const said = () => document.querySelector("[id^='DndLiveRegion']")?.textContent ?? "";
      // Every announcement, also those the next one replaces at once.
      const heard: string[] = [];
      const listen = new MutationObserver(() => {
        if (said() && said() !== heard.at(-1)) heard.push(said());
      });
      listen.observe(document.body, { subtree: true, childList: true, characterData: true });
      card.focus();
      await user.keyboard("[Space]");
      // The pick-up is announced, or at once replaced by where the card is.
      await waitFor(() => expect(heard[0]).toMatch(/^(Picked up task "Write the notes" in To Do|Task "Write the notes" is over To Do)\.$/));
      await user.keyboard("[ArrowRight]");
      await waitFor(() => expect(said()).toBe('Task "Write the notes" is over In Progress.'));
      await user.keyboard("[Space]");
      await waitFor(() => expect(said()).toBe('Task "Write the notes" was dropped in In Progress.'));
      expect(useBoardTaskStore.getState().tasks[0].status).toBe("in-progress");

      screen.getByRole("button", { name: /^Task: Write the notes/ }).focus();
      await user.keyboard("[Space]");
      await user.keyboard("[Escape]");
      await waitFor(() => expect(said()).toBe('Moving task "Write the notes" was cancelled; it stays in In Progress.'));
      listen.disconnect();
      expect(heard.filter((text) => text.includes(id) || /droppable|draggable/i.test(text))).toEqual([]);
    } finally {
      rect.mockRestore();
    }
  });

  it("shows a Linux folder as the working-directory example, marked as an example", async () => {
    const user = userEvent.setup();
    shell();
    show();
    await user.click(screen.getByRole("button", { name: "Create new task" }));
    const dialog = screen.getByRole("dialog", { name: "New task" });
    const folder = within(dialog).getByLabelText("Working directory") as HTMLInputElement;
    expect(folder.placeholder).toMatch(/^e\.g\. \/[\w./-]+$/);
    expect(folder.placeholder).not.toMatch(/\\|^[A-Za-z]:/);
    expect(folder.value).toBe("");
    // The example is not a value: a task saved with the field blank has no folder.
    await user.type(within(dialog).getByLabelText(/^Title/), "Plain");
    await user.click(within(dialog).getByRole("button", { name: "Create task" }));
    expect(useBoardTaskStore.getState().tasks[0].workingDirectory).toBeUndefined();
  });

  it("deletes only on confirmation and refuses to run without a project", async () => {
    const user = userEvent.setup();
    shell();
    useBoardTaskStore.getState().addTask({ title: "Run me", description: "", status: "todo", priority: "high" });
    show();
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await user.click(screen.getByRole("button", { name: 'Send task "Run me" to terminal' }));
    expect(screen.getByRole("alert").textContent).toBe("Create or select a project before opening a task terminal.");
    expect(useBoardTaskStore.getState().tasks[0].status).toBe("todo");
    await user.click(screen.getByRole("button", { name: 'Delete task "Run me"' }));
    expect(confirm).toHaveBeenCalledWith("Delete this task?");
    expect(useBoardTaskStore.getState().tasks).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: 'Delete task "Run me"' }));
    expect(useBoardTaskStore.getState().tasks).toHaveLength(0);
    expect(screen.getAllByText("Drop tasks here")).toHaveLength(5);
  });

  it.each([
    [{ returnTo: "/workspace/ws-1" }, "/workspace/ws-1"],
    [{ returnTo: "/elsewhere" }, "/"],
  ])("closes to the allowed return path (%j)", async (state, path) => {
    const user = userEvent.setup();
    shell();
    show(state);
    await user.click(screen.getByRole("button", { name: "Close QuorBoard view" }));
    expect(where).toBe(path);
  });
});
