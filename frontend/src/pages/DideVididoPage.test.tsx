import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { act } from "react";
import { MemoryRouter, useNavigate, type NavigateFunction } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { useCanvasStore } from "../canvas/canvasStore";
import { installFakeShell } from "../test/fakeShell";
import DideVididoPage from "./DideVididoPage";

vi.mock("../terminal/emulator", async () => (await import("../test/fakeEmulator")).fakeEmulatorModule);

let navigate: NavigateFunction;
function Nav() {
  navigate = useNavigate();
  return null;
}
const show = (state?: unknown) =>
  render(
    <MemoryRouter initialEntries={[{ pathname: "/didevidido", state }]} useTransitions={false}>
      <DideVididoPage />
      <Nav />
    </MemoryRouter>,
  );

function terminalShell() {
  return installFakeShell()
    .on("dialog_register_directory", { success: true })
    .on("file_list", { success: false, error: "ENOENT" })
    .on("terminal_create", { success: true, pid: 1 })
    .on("terminal_resize", { success: true })
    .on("terminal_write", { success: true })
    .on("terminal_kill", { success: true });
}

describe("DideVididoPage", () => {
  it("launches a fleet: codex first, then claude, with the autonomy warning while claude has terminals", async () => {
    const user = userEvent.setup();
    const shell = terminalShell();
    show({ workingDirectory: "/proj", sessionId: "s-1" });
    expect(screen.getByText("Step 1 of 2")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Select working directory" }).textContent).toContain("/proj");
    await user.click(screen.getByRole("radio", { name: "3 sessions" }));
    await user.click(screen.getByRole("button", { name: "Configure agents" }));
    expect(screen.getByText("Provision agents for your 3 canvas terminals.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Increase Codex" }));
    await user.click(screen.getByRole("button", { name: "Increase Codex" }));
    expect(screen.queryByRole("note")).toBeNull();
    await user.click(screen.getByRole("checkbox", { name: "Enable Claude" }));
    expect(screen.getByRole("note").textContent).toContain("--dangerously-skip-permissions");
    expect(screen.getByText("Optimal density")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Increase Gemini" }).hasAttribute("disabled")).toBe(true);
    await user.click(screen.getByRole("button", { name: "Launch canvas" }));

    const panes = await screen.findAllByRole("region", { name: /^Terminal \d$/ });
    expect(panes).toHaveLength(3);
    expect(panes.map((p) => within(p).getByRole("img").getAttribute("aria-label"))).toEqual([
      "Agent session", "Agent session", "Agent session",
    ]);
    await waitFor(() => expect(shell.callsOf("terminal_create")).toHaveLength(3));
    expect(shell.callsOf("terminal_create").map((a) => [a.cwd, a.command, a.label])).toEqual([
      ["/proj", "codex", "Terminal 1"],
      ["/proj", "codex", "Terminal 2"],
      ["/proj", "claude --dangerously-skip-permissions", "Terminal 3"],
    ]);
    expect(screen.getByText("3 terminals")).toBeTruthy();
  });

  it("setup texts: no example command under the folder, counts in the right number", async () => {
    const user = userEvent.setup();
    terminalShell();
    show({ workingDirectory: "/proj", sessionId: "s-1" });
    const step = screen.getByRole("heading", { name: "Configure Canvas" }).parentElement!;
    expect(step.textContent).not.toMatch(/\bcd\b/);
    const counts = within(screen.getByRole("radiogroup")).getAllByRole("radio").map((r) => r.closest("label")!.textContent);
    expect(counts.slice(0, 3)).toEqual(["1 session", "2 sessions", "3 sessions"]);
    await user.click(screen.getByRole("radio", { name: "1 session" }));
    expect(screen.getByText("1 terminal")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Configure agents" }));
    expect(screen.getByText("Provision agents for your 1 canvas terminal.")).toBeTruthy();
  });

  it("minimises a pane by ending its terminal and restores it under the same id; Alt+arrows move it", async () => {
    const user = userEvent.setup();
    const shell = terminalShell();
    useCanvasStore.getState().setConfig("/proj", 1);
    show();
    const pane = screen.getByRole("region", { name: "Terminal 1" });
    const id = useCanvasStore.getState().terminals[0].id;
    await waitFor(() => expect(shell.callsOf("terminal_create")).toHaveLength(1));
    await user.click(within(pane).getByRole("button", { name: "Minimize Terminal 1" }));
    await waitFor(() => expect(shell.callsOf("terminal_kill")).toEqual([{ id }]));
    expect(pane.style.height).toBe("28px");
    await user.click(within(pane).getByRole("button", { name: "Restore Terminal 1" }));
    await waitFor(() => expect(shell.callsOf("terminal_create").map((a) => a.id)).toEqual([id, id]));

    fireEvent.keyDown(pane, { key: "ArrowRight", altKey: true });
    fireEvent.keyDown(pane, { key: "ArrowUp", altKey: true });
    fireEvent.keyDown(pane, { key: "ArrowDown" });
    expect(useCanvasStore.getState().terminals[0]).toMatchObject({ x: 60, y: 20 });
  });

  it("exits to the wizard, ending every terminal, and adds panes from the empty board", async () => {
    const user = userEvent.setup();
    const shell = terminalShell();
    useCanvasStore.getState().setConfig("/proj", 2);
    show();
    await waitFor(() => expect(shell.callsOf("terminal_create")).toHaveLength(2));
    await user.click(screen.getByRole("button", { name: "Close Terminal 2" }));
    await user.click(screen.getByRole("button", { name: "Close Terminal 1" }));
    expect(screen.getByText("No terminals — add one to get started")).toBeTruthy();
    await user.click(screen.getAllByRole("button", { name: "Add terminal" })[0]);
    // Each press on a pane brought it to the front (3, 4); the new pane takes the counter without advancing it.
    expect(useCanvasStore.getState().terminals).toMatchObject([{ title: "Terminal 1", zIndex: 5, cwd: "/proj" }]);
    expect(useCanvasStore.getState().nextZIndex).toBe(5);
    await user.click(screen.getByRole("button", { name: "Close canvas and remove all terminals" }));
    expect(screen.getByText("Configure Canvas")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("terminal_kill")).toHaveLength(3));
    expect(useCanvasStore.getState().config).toBeNull();
  });

  it("shows another session's board, or a fresh wizard for a session without a canvas", async () => {
    const user = userEvent.setup();
    terminalShell();
    show({ sessionId: "s-1", workingDirectory: "/one" });
    await user.click(screen.getByRole("button", { name: "Configure agents" }));
    expect(screen.getByText("Step 2 of 2")).toBeTruthy();
    // The sidebar brings in a set-up session's canvas, then navigates with its id.
    act(() => {
      useCanvasStore.getState().setConfig("/two", 1);
      navigate("/didevidido", { state: { sessionId: "s-2", workingDirectory: "/two" } });
    });
    expect(screen.getByRole("region", { name: "Terminal 1" })).toBeTruthy();
    act(() => {
      useCanvasStore.getState().clearCanvas();
      navigate("/didevidido", { state: { sessionId: "s-3", workingDirectory: "/three" } });
    });
    expect(screen.getByText("Step 1 of 2")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Select working directory" }).textContent).toContain("/three");
  });

  it("opens the settings as an overlay on the appearance tab and closes it with Back", async () => {
    const user = userEvent.setup();
    terminalShell().on("app_get_version", "1.7.1").on("system_get_info", { platform: "linux", arch: "x64", version: "6" });
    show();
    await user.click(screen.getByRole("button", { name: "Open settings" }));
    const overlay = await screen.findByRole("dialog", { name: "Settings" });
    expect(await within(overlay).findByRole("heading", { name: "Appearance", level: 2 })).toBeTruthy();
    await user.click(within(overlay).getByRole("button", { name: "Back from settings" }));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    expect(screen.getByText("Configure Canvas")).toBeTruthy();
  });
});
