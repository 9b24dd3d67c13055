import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, useLocation } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { useBoardTaskStore } from "../board/boardTaskStore";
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
