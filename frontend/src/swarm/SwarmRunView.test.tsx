import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { FakeTerminal } from "../test/fakeEmulator";
import { flushPromises, installFakeShell, type FakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import { CHAT_POLL_MS, readMailbox } from "./SwarmChatPanel";
import { CARD_STREAM_HIGH } from "../terminal/flowControl";
import { exitLine, SHIFT_ENTER_SEQUENCE } from "../terminal/terminalTheme";
import { RUN_TEXTS } from "./runState";
import { AVAILABILITY_POLL_MS, SwarmRunView } from "./SwarmRunView";
import { relabel, SKILLS, type AgentStatus, type SwarmAgentConfig } from "./swarmModel";
import { useSwarmStore } from "./swarmStore";
import { useUiStore } from "../stores/uiStore";

vi.mock("../terminal/emulator", async () => (await import("../test/fakeEmulator")).fakeEmulatorModule);

const ID = "swarm-1-abcdef01";
const DIR = "/w/app";
const PATH = `${DIR}/.quorvelle/swarms/${ID}`;

function setup(
  roles: SwarmAgentConfig["role"][] = ["coordinator", "builder", "reviewer"],
  {
    state = "running", launchRunning = false, files = {} as Record<string, string>,
    agentOutput = undefined as ((args: Record<string, unknown>) => unknown) | undefined,
    // The agents' states as the record keeps them when the view comes up (after a reload).
    statuses = [] as AgentStatus[],
    // Answers the swarm's checks in place of `state`.
    check = undefined as (() => unknown) | undefined,
  } = {},
) {
  FakeTerminal.all = [];
  const shell = installFakeShell();
  const fs = new MemoryFiles().attach(shell);
  fs.dirs.add(`${PATH}/inbox`);
  for (const [name, text] of Object.entries(files)) fs.put(`${PATH}/${name}`, text);
  const status = { state };
  shell
    .on("swarm_status", () => check ? check() : (status.state === "gone" ? { success: false, error: `Swarm ${ID} not found` } : { success: true, status: { id: ID, state: status.state } }))
    .on("swarm_write_agent", { success: true })
    .on("swarm_resize_agent", { success: true })
    .on("swarm_stop", { success: true })
    .on("swarm_close_agent", { success: true })
    .on("swarm_agent_output", agentOutput ?? ((args: Record<string, unknown>) => ({ success: false, error: `Agent ${args.agentId as string} not found in swarm ${ID}` })));
  const agents = relabel(roles.map((role, i) => ({ id: `c${i}`, role, label: "", cliType: "claude", status: "idle" })));
  const store = useSwarmStore.getState();
  store.createSwarm("Rocket", { name: "Rocket", directory: DIR, mission: "m", agents, skills: SKILLS.map((s) => ({ ...s })), contextFiles: [] });
  store.launchSwarm();
  store.bindSession(ID, PATH);
  store.updateSwarmStatus("running");
  statuses.forEach((st, i) => store.updateAgentStatus(`c${i}`, st));
  const view = render(
    <SwarmRunView launchRunning={launchRunning} launchError={null} clearLaunchError={() => {}} sidebarShown onToggleSidebar={() => {}} />,
  );
  return { shell, fs, status, view };
}

/** Waits until the first poll found the swarm running (the command bar opens). */
const available = () => waitFor(() => expect((screen.getByTestId("swarm-command-input") as HTMLTextAreaElement).disabled).toBe(false));
const agentStatus = () => useSwarmStore.getState().swarm!.config.agents.map((a) => a.status);
const emitData = (shell: FakeShell, agentId: string, data: string, swarmId = ID) => act(() => shell.emit("swarm:agent-data", { swarmId, agentId, data }));
/** Waits for `check`, every terminal parsing what it was given meanwhile (and drawing it at the coming frames). */
const parsedUntil = (check: () => void, timeout?: number) =>
  waitFor(() => {
    for (const t of FakeTerminal.all) t.parseAll();
    check();
  }, { timeout });

describe("run view", () => {
  it("statuses follow the first output by role and the exit code; output is buffered for later terminals", async () => {
    const { shell } = setup();
    await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    emitData(shell, `${ID}--Coordinator_1`, "plan\r\n");
    emitData(shell, `${ID}--Builder_1`, "code\r\n");
    emitData(shell, `other--Reviewer_1`, "x", "other");
    emitData(shell, `${ID}--Ghost_9`, "boo");
    expect(agentStatus()).toEqual(["planning", "building", "waiting"]);
    emitData(shell, `${ID}--Coordinator_1`, "more");
    act(() => {
      useSwarmStore.getState().updateAgentStatus("c0", "done");
    });
    emitData(shell, `${ID}--Coordinator_1`, "later output changes nothing");
    expect(agentStatus()[0]).toBe("done");
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: `${ID}--Builder_1`, exitCode: 0 }));
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: `${ID}--Reviewer_1`, exitCode: 2 }));
    expect(agentStatus()).toEqual(["done", "done", "error"]);
    const builderTerm = FakeTerminal.all[1];
    // Output reaches the terminals at the next frames, each portion once the last is parsed.
    await waitFor(() => {
      builderTerm.parseAll();
      expect(builderTerm.text).toBe("code\r\n\r\n\x1b[90m[Process exited with code 0]\x1b[0m\r\n");
    });
    await parsedUntil(() => expect(screen.getByLabelText("Status: Error")).toBeTruthy());
    // A terminal made later starts with the buffered output.
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await waitFor(() => expect(FakeTerminal.all.length).toBe(6));
    await waitFor(() => expect(FakeTerminal.all[3].written[0]).toBe("plan\r\nmorelater output changes nothing"));
    // Keys typed into a card go to that agent unchanged; Shift+Enter sends the line feed paste; the control keys reach the agent.
    const term = FakeTerminal.all[4];
    // The ended agent's card shows its picture once the kept output is parsed; its widget opens after.
    await parsedUntil(() => expect(term.opened).toBe(true), 8000);
    act(() => term.type("ls\r"));
    expect(shell.callsOf("swarm_write_agent")).toContainEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, data: "ls\r" });
    expect(term.press({ key: "Enter", shiftKey: true }).passed).toBe(false);
    expect(shell.callsOf("swarm_write_agent")).toContainEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, data: "\x1b[200~\n\x1b[201~" });
    // Ctrl+C and Ctrl+V are the agent's (an interrupt even with a selection); Ctrl+Shift+C copies and is not sent.
    expect(term.press({ key: "c", ctrlKey: true }).passed).toBe(true);
    term.select("text");
    expect(term.press({ key: "c", ctrlKey: true }).passed).toBe(true);
    expect(term.press({ key: "v", ctrlKey: true }).passed).toBe(true);
    expect(term.press({ key: "C", ctrlKey: true, shiftKey: true }).passed).toBe(false);
    // A middle click pastes the primary selection into the agent, as in a workspace terminal.
    shell.on("clipboard_read_text", (args: Record<string, unknown>) =>
      ({ success: true, text: args.selection === "primary" ? "PRIMARY-text" : "CLIPBOARD-text" }));
    await act(async () => {
      term.element!.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 1 }));
      await flushPromises();
    });
    const pasted = shell.callsOf("swarm_write_agent").map((c) => c.data).filter((d) => typeof d === "string" && d.endsWith("-text"));
    expect(pasted).toEqual(["PRIMARY-text"]);
  });

  it("a card mounting again shows the earlier output but answers none of its queries", async () => {
    const { shell } = setup();
    await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    const answers = () => shell.callsOf("swarm_write_agent").filter((c) => c.data === "\x1b[1;1R");
    emitData(shell, `${ID}--Builder_1`, "menu\x1b[6n");
    await waitFor(() => expect(FakeTerminal.all[1].text).toBe("menu"));
    // The live query is answered once.
    expect(answers()).toEqual([{ swarmId: ID, agentId: `${ID}--Builder_1`, data: "\x1b[1;1R", answer: true }]);
    for (let round = 0; round < 2; round++) {
      await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
      await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    }
    await waitFor(() => expect(FakeTerminal.all.length).toBe(9));
    const again = FakeTerminal.all[7];
    await waitFor(() => expect(again.text).toBe("menu"));
    expect(answers()).toHaveLength(1);
    // What the user types still goes out, and so does the answer to a new live query.
    act(() => again.type("y"));
    emitData(shell, `${ID}--Builder_1`, "\x1b[6n");
    await waitFor(() => {
      again.parseAll();
      expect(answers()).toHaveLength(2);
    });
    expect(shell.callsOf("swarm_write_agent")).toContainEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, data: "y" });
  });

  it("an agent that asks faster than its card's answers go out is held until they are answered", async () => {
    const { shell } = setup(["coordinator", "builder"]);
    const held: string[] = [];
    const released: string[] = [];
    (window.__QUORVELLE_IPC__ as unknown as { hold: (stream?: string) => () => void }).hold = (stream) => {
      held.push(String(stream));
      return () => released.push(String(stream));
    };
    await waitFor(() => expect(FakeTerminal.all.length).toBe(2));
    const replies: Array<() => void> = [];
    shell.on("swarm_write_agent", () => new Promise((resolve) => replies.push(() => resolve({ success: true }))));
    const builder = FakeTerminal.all[1];
    // More answers than the card's mark, given in one task: a few calls, and the agent is held.
    const answer = "\x1b[?1;2c";
    const count = Math.ceil((CARD_STREAM_HIGH + 1) / answer.length);
    await act(async () => {
      for (let i = 0; i < count; i++) builder.answer(answer);
    });
    const calls = shell.callsOf("swarm_write_agent");
    expect(calls.length).toBeLessThan(5);
    expect(calls.map((c) => c.data).join("")).toBe(answer.repeat(count));
    const stream = `agent:${ID}/${ID}--Builder_1`;
    expect(held).toEqual([stream]);
    await act(async () => replies.splice(0).forEach((r) => r()));
    expect(released).toEqual([stream]);
  });

  it("cards open one at a time; a card not open yet answers its agent's query at once, even before the swarm's first check", async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "performance"] });
    try {
      // The view launches the swarm, whose first check has not answered: the agents already print.
      const { shell } = setup(["coordinator", "builder", "builder", "reviewer"], { launchRunning: true, check: () => new Promise(() => {}) });
      const terms = [...FakeTerminal.all];
      expect(terms.map((t) => t.opened)).toEqual([false, false, false, false]);
      const answers = () => shell.callsOf("swarm_write_agent").filter((c) => c.data === "\x1b[1;1R");
      emitData(shell, `${ID}--Reviewer_1`, "ask\x1b[6n");
      // At the first frame the last card's emulator takes its agent's output and answers; no card opens
      // while that output is being parsed, and one opens at the next frame once it is. (Answers leave at
      // the end of the task that gave them.)
      await act(async () => vi.advanceTimersByTime(16));
      expect(terms[3].text).toBe("ask");
      expect(answers()).toEqual([{ swarmId: ID, agentId: `${ID}--Reviewer_1`, data: "\x1b[1;1R", answer: true }]);
      expect(terms.map((t) => t.opened)).toEqual([false, false, false, false]);
      act(() => terms[3].parseAll());
      act(() => vi.advanceTimersByTime(16));
      expect(terms.map((t) => t.opened)).toEqual([true, false, false, false]);
      // Keys are not sent while the card is read-only.
      act(() => terms[3].type("k"));
      expect(shell.callsOf("swarm_write_agent").filter((c) => c.data === "k")).toEqual([]);
      // The others follow, a frame apart at least.
      act(() => vi.advanceTimersByTime(16));
      expect(terms.map((t) => t.opened)).toEqual([true, false, false, false]);
      act(() => vi.advanceTimersByTime(6 * 16));
      expect(terms.map((t) => t.opened)).toEqual([true, true, true, true]);
      // Cards mounting again take the earlier output at once (for a picture of it until their widgets
      // open, one at a time), answering none of it.
      fireEvent.click(screen.getByRole("button", { name: "Terminals" }));
      fireEvent.click(screen.getByRole("button", { name: "Terminals" }));
      const again = FakeTerminal.all.slice(4);
      expect(again).toHaveLength(4);
      expect(again.map((t) => t.opened)).toEqual([false, false, false, false]);
      expect(again[3].text).toBe("ask");
      for (let frame = 0; frame < 20; frame++) {
        act(() => vi.advanceTimersByTime(16));
        for (const t of again) t.parseAll();
      }
      expect(again[3].opened).toBe(true);
      expect(again[3].text).toBe("ask");
      await act(async () => {});
      expect(answers()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a running agent's card mounted again shows at once what it showed, and takes its output at once, before its widget opens", async () => {
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(404);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(303);
    try {
      const { shell } = setup(["builder", "builder"]);
      await available();
      const [t1] = FakeTerminal.all;
      await waitFor(() => expect(t1.opened).toBe(true), { timeout: 8000 });
      emitData(shell, `${ID}--Builder_1`, "one\r\ntwo\r\n");
      t1.lines = ["one", "two"];
      await parsedUntil(() => expect(FakeTerminal.drawings).toContain(t1));
      const picture = () => screen.getAllByTestId("swarm-agent-card")[0].querySelector(".qv-swarm-picture")?.textContent;
      // Builder 2's card maximised and restored: Builder 1's card comes back with a new emulator, which
      // takes the output at once and shows what the card showed until that is parsed.
      fireEvent.click(screen.getByRole("button", { name: "Maximize Builder 2" }));
      fireEvent.click(screen.getByRole("button", { name: "Restore Builder 2" }));
      const again = FakeTerminal.all[2];
      expect([again.opened, again.text, picture()]).toEqual([false, "one\r\ntwo\r\n", "onetwo"]);
      // Output goes on meanwhile; the widget, once open and drawn, takes the picture's place.
      emitData(shell, `${ID}--Builder_1`, "three\r\n");
      again.lines = ["one", "two", "three"];
      await parsedUntil(() => expect([again.opened, picture()]).toEqual([true, undefined]), 8000);
      expect(again.text).toBe("one\r\ntwo\r\nthree\r\n");
    } finally {
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("a card opens at the agent's start size, or at the grid a card of its size was fitted to", async () => {
    // A box size no other test gives its cards.
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(404);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(303);
    const realOpen = FakeTerminal.prototype.open;
    const opensAt: Array<[number, number]> = [];
    const open = vi.spyOn(FakeTerminal.prototype, "open").mockImplementation(function (this: FakeTerminal, el: HTMLElement) {
      opensAt.push([this.cols, this.rows]);
      this.fitTo = { cols: 50, rows: 12 };
      realOpen.call(this, el);
    });
    try {
      setup(["builder", "builder"]);
      await waitFor(() => expect(opensAt).toHaveLength(2), { timeout: 8000 });
      // Resizing a widget once it is open costs the page several layouts.
      expect(opensAt).toEqual([[120, 40], [50, 12]]);
    } finally {
      open.mockRestore();
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("an agent's repeats reach its card's emulator cut to what the card's screen can show, in its kept output and live", async () => {
    const replies = new Map<string, (reply: unknown) => void>();
    const { shell } = setup(["builder"], {
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
    });
    await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(FakeTerminal.all.length).toBe(1));
    const builder = `${ID}--Builder_1`;
    const flood = "a\x1b[1048576b".repeat(3);
    const kept = flood + "\r\n";
    // A live REP split between two outputs: its count is read across them.
    act(() => shell.emit("swarm:agent-data", { swarmId: ID, agentId: builder, data: "a\x1b[104", end: kept.length + 7 }));
    act(() => shell.emit("swarm:agent-data", { swarmId: ID, agentId: builder, data: "8576bz", end: kept.length + 13 }));
    await act(async () => replies.get(builder)!({ success: true, data: kept, end: kept.length, dropped: false }));
    const [term] = FakeTerminal.all;
    await parsedUntil(() => expect(term.text).toContain("z"));
    const { cols, rows } = term;
    // eslint-disable-next-line no-control-regex
    const counts = [...term.text.matchAll(/\x1b\[(\d+)(?:;\d+)?b/g)].map((m) => Number(m[1]));
    expect(counts).toHaveLength(4);
    // A screenful and two lines of copies, 32 more (copies of a cell not known may pile marks onto one cell), a line.
    for (const n of counts) expect(n).toBeLessThan((rows + 3) * cols + 32);
    // eslint-disable-next-line no-control-regex
    expect(term.text.replace(/\x1b\[\d+(?:;\d+)?b/g, "")).toBe("aaa\r\naz");
  });

  it("a view that comes up for a running swarm shows the agents' kept output, then the live output after it", async () => {
    const replies = new Map<string, (reply: unknown) => void>();
    const { shell } = setup(["coordinator", "builder"], {
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
    });
    await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(FakeTerminal.all.length).toBe(2));
    const [coordinator, builder] = [`${ID}--Coordinator_1`, `${ID}--Builder_1`];
    expect(shell.callsOf("swarm_agent_output")).toEqual([{ swarmId: ID, agentId: coordinator }, { swarmId: ID, agentId: builder }]);
    const live = (agentId: string, data: string, end: number) =>
      act(() => shell.emit("swarm:agent-data", { swarmId: ID, agentId, data, end }));
    // Output that comes while the copy is on its way: the first chunk is in the copy already.
    live(builder, "two\r\n", 14);
    live(builder, "three\r\n", 21);
    live(coordinator, "plan", 4);
    expect(FakeTerminal.all.map((t) => t.text)).toEqual(["", ""]);
    await act(async () => {
      replies.get(builder)!({ success: true, data: "one\x1b[6n\r\ntwo\r\n", end: 14, dropped: false });
      replies.get(coordinator)!({ success: false, error: `Agent ${coordinator} not found in swarm ${ID}` });
    });
    const [coordinatorTerm, builderTerm] = FakeTerminal.all;
    await parsedUntil(() => expect(builderTerm.text).toBe("one\r\ntwo\r\nthree\r\n"));
    await waitFor(() => expect(coordinatorTerm.text).toBe("plan"));
    // The query in the kept output is not answered; a key the user types and a live query's answer are sent.
    const answers = () => shell.callsOf("swarm_write_agent").filter((c) => c.data === "\x1b[1;1R");
    expect(answers()).toEqual([]);
    act(() => builderTerm.type("y"));
    live(builder, "\x1b[6n", 25);
    await waitFor(() => {
      builderTerm.parseAll();
      expect(answers()).toEqual([{ swarmId: ID, agentId: builder, data: "\x1b[1;1R", answer: true }]);
    });
    expect(shell.callsOf("swarm_write_agent")).toContainEqual({ swarmId: ID, agentId: builder, data: "y" });
    // A card that mounts again shows it all once more.
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await waitFor(() => expect(FakeTerminal.all.length).toBe(4));
    await waitFor(() => expect(FakeTerminal.all[3].text).toBe("one\r\ntwo\r\nthree\r\n"));
    expect(answers()).toHaveLength(1);
  });

  it("after a reload, a stopped swarm's cards show the kept output; a copy the back end let go says so, never that the agent printed nothing", async () => {
    const copies: Record<string, unknown> = {
      [`${ID}--Builder_1`]: { success: true, data: "built 12 files\r\n", end: 16, dropped: false },
      // Let go for other agents' output: the agent printed 300 KB.
      [`${ID}--Builder_2`]: { success: true, data: "", end: 300000, dropped: true },
      // Let go, then the agent was started again under its label and printed more.
      [`${ID}--Builder_3`]: { success: true, data: "started again\r\n", end: 300015, dropped: true },
      [`${ID}--Builder_4`]: { success: true, data: "", end: 0, dropped: false },
    };
    setup(["builder", "builder", "builder", "builder"], {
      state: "stopped",
      agentOutput: ({ agentId }) => copies[agentId as string],
    });
    const cards = await screen.findAllByTestId("swarm-agent-card");
    // The terminal a card shows now (a card's terminal mounts again as availability comes in).
    const termIn = (card: HTMLElement) => [...FakeTerminal.all].reverse().find((t) => !!t.element && card.contains(t.element));
    await waitFor(() => expect(cards.slice(0, 3).every((c) => termIn(c))).toBe(true), { timeout: 8000 });
    await waitFor(() => expect(termIn(cards[0])?.text).toBe("built 12 files\r\n"));
    const dropped = `\x1b[90m[${RUN_TEXTS.outputDropped}]\x1b[0m\r\n`;
    await waitFor(() => expect(termIn(cards[1])?.text).toBe(dropped), { timeout: 8000 });
    await waitFor(() => expect(termIn(cards[2])?.text).toBe(`${dropped}started again\r\n`), { timeout: 8000 });
    expect(within(cards[1]).queryByText(RUN_TEXTS.noOutput)).toBeNull();
    // Only the agent that printed nothing says so.
    expect(termIn(cards[3])).toBeUndefined();
    expect(within(cards[3]).getByText(RUN_TEXTS.noOutput)).toBeTruthy();
    expect(screen.getAllByText(RUN_TEXTS.noOutput)).toHaveLength(1);
  });

  it("after a reload an ended agent's card ends with its exit line as before; an exit that comes meanwhile shows once", async () => {
    const replies = new Map<string, (reply: unknown) => void>();
    const { shell } = setup(["builder", "builder", "builder"], {
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
    });
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    const [b1, b2, b3] = [1, 2, 3].map((n) => `${ID}--Builder_${n}`);
    const exit = (agentId: string, exitCode: number) => act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId, exitCode }));
    // Builder 1 ended before the reload; Builder 2 ends while its copy is on its way, and its copy was
    // taken before; Builder 3's copy was taken after its end, which is reported meanwhile as well.
    exit(b2, 3);
    exit(b3, 0);
    await act(async () => {
      replies.get(b1)!({ success: true, data: "built\r\n", end: 7, dropped: false, exitCode: 0 });
      replies.get(b2)!({ success: true, data: "failing\r\n", end: 9, dropped: false });
      replies.get(b3)!({ success: true, data: "reviewed\r\n", end: 10, dropped: false, exitCode: 0 });
    });
    const [t1, t2, t3] = FakeTerminal.all;
    await waitFor(() => expect(t1.text).toBe(`built\r\n${exitLine(0)}`));
    await parsedUntil(() => expect(t2.text).toBe(`failing\r\n${exitLine(3)}`));
    await waitFor(() => expect(t3.text).toBe(`reviewed\r\n${exitLine(0)}`));
  });

  it.each([
    ["stopped", { success: true, status: { id: ID, state: "stopped" } }],
    ["gone", { success: false, error: `Swarm ${ID} not found` }],
    ["unanswered", { success: false, error: "timed out" }],
  ])("after a reload, each card's terminal is made once while the swarm's first check (%s) and the kept output come in", async (_, reply) => {
    const replies = new Map<string, (reply: unknown) => void>();
    let answerCheck: (reply: unknown) => void = () => {};
    const checks: Array<Promise<unknown>> = [new Promise((r) => (answerCheck = r))];
    const { view } = setup(["builder", "builder", "builder"], {
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
      statuses: ["done", "done", "done"],
      check: () => checks.shift() ?? new Promise(() => {}),
    });
    // The page carries on the launch the reload cut short: the cards show their terminals from the start.
    view.rerender(<SwarmRunView launchRunning launchError={null} clearLaunchError={() => {}} sidebarShown onToggleSidebar={() => {}} />);
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    const first = [...FakeTerminal.all];
    // The check answers before the agents' copies.
    await act(async () => answerCheck(reply));
    const ids = [1, 2, 3].map((n) => `${ID}--Builder_${n}`);
    for (const id of ids) await act(async () => replies.get(id)!({ success: true, data: `report of ${id}\r\n`, end: 20, dropped: false, exitCode: 0 }));
    await parsedUntil(() => expect(first.map((t) => t.text)).toEqual(ids.map((id) => `report of ${id}\r\n${exitLine(0)}`)));
    expect(FakeTerminal.all).toEqual(first);
    // The ended agents' widgets open after their pictures, one at a time.
    await waitFor(() => expect(first.every((t) => t.element?.isConnected)).toBe(true));
    expect(FakeTerminal.all).toEqual(first);
  });

  it("a card whose terminal showed gives way to its notice once the swarm is gone and its agent's copy came empty", async () => {
    let answerCheck: (reply: unknown) => void = () => {};
    const checks: Array<Promise<unknown>> = [new Promise((r) => (answerCheck = r))];
    let answerCopy: (reply: unknown) => void = () => {};
    const { view } = setup(["builder"], {
      agentOutput: () => new Promise((resolve) => (answerCopy = resolve)),
      check: () => checks.shift() ?? new Promise(() => {}),
    });
    view.rerender(<SwarmRunView launchRunning launchError={null} clearLaunchError={() => {}} sidebarShown onToggleSidebar={() => {}} />);
    await waitFor(() => expect(FakeTerminal.all.length).toBe(1));
    await act(async () => answerCheck({ success: false, error: `Swarm ${ID} not found` }));
    // The card keeps its terminal (whose widget waits for the copy) while the copy is on its way.
    expect(screen.getByTestId("swarm-agent-card").querySelector(".qv-swarm-terminal")).not.toBeNull();
    await act(async () => answerCopy({ success: true, data: "", end: 0, dropped: false }));
    await waitFor(() => expect(screen.getByText(RUN_TEXTS.noOutput)).toBeTruthy());
    expect(FakeTerminal.all).toHaveLength(1);
  });

  it("after a reload each card's state follows the swarm's check: agents that ended while the page was away read Done or Error, running ones leave Waiting, and the header counts those that run", async () => {
    const [c1, b1, b2, s1, r1] = ["Coordinator_1", "Builder_1", "Builder_2", "Scout_1", "Reviewer_1"].map((l) => `${ID}--${l}`);
    let agents: unknown[] = [
      { id: b1, running: false, exitCode: 0 },
      { id: b2, running: false, exitCode: 3 },
      { id: c1, running: true },
      { id: r1, running: true },
      { id: s1, running: true },
    ];
    // The record as the page kept it: Builders 1 and 2 were at work, the others had printed nothing
    // (Scout 1 and Reviewer 1 were started after the reload, by the launch the page carried on).
    const { shell } = setup(["coordinator", "builder", "builder", "scout", "reviewer"], {
      statuses: ["waiting", "building", "building", "waiting", "waiting"],
      agentOutput: () => new Promise(() => {}),
      check: () => ({ success: true, status: { id: ID, state: "running", activeAgents: 3 }, agents }),
    });
    await available();
    await waitFor(() => expect(agentStatus()).toEqual(["planning", "done", "error", "planning", "reviewing"]));
    expect(screen.getByText("3 live")).toBeTruthy();
    // An end the page heard of is not taken back by a check that answered before it.
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: s1, exitCode: 0 }));
    expect(agentStatus()[3]).toBe("done");
    const checks = shell.callsOf("swarm_status").length;
    await waitFor(() => expect(shell.callsOf("swarm_status").length).toBeGreaterThan(checks), { timeout: AVAILABILITY_POLL_MS * 3 });
    await act(async () => flushPromises());
    expect(agentStatus()).toEqual(["planning", "done", "error", "done", "reviewing"]);
    await waitFor(() => expect(screen.getByText("2 live")).toBeTruthy());
    // A stop's end is no failure of the agent.
    agents = [{ id: c1, running: false, exitCode: 129, stopped: true }];
    await waitFor(() => expect(agentStatus()[0]).toBe("stopped"), { timeout: AVAILABILITY_POLL_MS * 3 });
  });

  it("after a reload the kept copy of an agent that ended while the page was away sets its state, and its card shows it as an ended agent's: a picture before its widget", async () => {
    const replies = new Map<string, (reply: unknown) => void>();
    // The swarm's check says nothing of its agents: the copies alone tell.
    setup(["builder", "builder", "builder"], {
      statuses: ["building", "building", "building"],
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
    });
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    const [t1, t2, t3] = FakeTerminal.all;
    const [b1, b2, b3] = [1, 2, 3].map((n) => `${ID}--Builder_${n}`);
    await waitFor(() => expect(replies.size).toBe(3));
    const cards = () => screen.getAllByTestId("swarm-agent-card");
    const pictures = () => cards().map((c) => c.querySelector(".qv-swarm-picture") !== null);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    try {
      await act(async () => {
        replies.get(b1)!({ success: true, data: "built\r\n", end: 7, dropped: false, exitCode: 0 });
        replies.get(b2)!({ success: true, data: "halted\r\n", end: 8, dropped: false, exitCode: 129, stopped: true });
        replies.get(b3)!({ success: true, data: "building\r\n", end: 10, dropped: false });
      });
      expect(agentStatus()).toEqual(["done", "stopped", "building"]);
      act(() => {
        for (const t of [t1, t2, t3]) t.parseAll();
      });
      await act(async () => vi.advanceTimersByTime(16));
      expect(pictures()).toEqual([true, true, false]);
      expect([t1.opened, t2.opened]).toEqual([false, false]);
      expect(t2.text).toBe(`halted\r\n${exitLine(129)}`);
    } finally {
      vi.useRealTimers();
    }
  });

  it("after a reload an ended agent's card shows a picture of its kept output, which goes to the emulator as soon as it is in, before any widget opens; it says its agent ended once the picture shows it", async () => {
    const replies = new Map<string, (reply: unknown) => void>();
    // The record as it was kept before the reload: two agents ended, one still works.
    const { shell } = setup(["builder", "builder", "builder"], {
      agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
      statuses: ["done", "error", "building"],
    });
    await waitFor(() => expect(FakeTerminal.all.length).toBe(3));
    const [t1, t2, t3] = FakeTerminal.all;
    const [b1, b2, b3] = [1, 2, 3].map((n) => `${ID}--Builder_${n}`);
    // The running agent's card opens its widget once its copy is in; the ended agents' wait for theirs.
    await waitFor(() => expect(replies.has(b3)).toBe(true));
    await act(async () => replies.get(b3)!({ success: true, data: "building\r\n", end: 10, dropped: false }));
    await waitFor(() => expect(t3.opened).toBe(true), { timeout: 8000 });
    const cards = () => screen.getAllByTestId("swarm-agent-card");
    const chips = () => cards().map((c) => within(c).queryByTestId("swarm-agent-status")?.textContent ?? null);
    const pictures = () => cards().map((c) => c.querySelector(".qv-swarm-picture") !== null);
    // Nothing is shown of the ended agents while their copies are on their way: no state over an empty terminal.
    expect(chips()).toEqual([null, null, "Building"]);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    try {
      // Builder 3 prints at full speed: its output waits for frames in the pump.
      for (let i = 0; i < 40; i++) act(() => shell.emit("swarm:agent-data", { swarmId: ID, agentId: b3, data: "x".repeat(16 * 1024), end: 10 + (i + 1) * 16 * 1024 }));
      // The ended agents' copies go to their emulators as they come in, before any frame, whatever the others print.
      const kept = "step\r\n".repeat(2000);
      await act(async () => {
        replies.get(b2)!({ success: true, data: "failed\r\n", end: 8, dropped: false, exitCode: 1 });
        replies.get(b1)!({ success: true, data: kept, end: kept.length, dropped: false, exitCode: 0 });
      });
      expect(t1.text).toBe(`${kept}${exitLine(0)}`);
      expect(t2.text).toBe(`failed\r\n${exitLine(1)}`);
      // In pieces, so the page takes keys and draws between them.
      expect(t1.written.length).toBeGreaterThan(2);
      expect(t3.text).toBe("building\r\n");
      // Parsed, but not drawn yet: still no state.
      t1.lines = ["step", "step", "[Process exited with code 0]"];
      act(() => {
        t1.parseAll();
        t2.parseAll();
      });
      expect(chips()).toEqual([null, null, "Building"]);
      // At the next frame both pictures show, together, with no widget opened; each card then says its agent ended.
      await act(async () => vi.advanceTimersByTime(16));
      expect(pictures()).toEqual([true, true, false]);
      expect(cards()[0].querySelector(".qv-swarm-picture")!.textContent).toBe("stepstep[Process exited with code 0]");
      expect([t1.opened, t2.opened]).toEqual([false, false]);
      expect(chips()).toEqual(["Done", "Error", "Building"]);
      // Their widgets open later, one at a time, the card the user clicks into first; each takes its
      // picture's place once it has drawn.
      act(() => void cards()[1].querySelector(".qv-swarm-picture")!.dispatchEvent(new Event("pointerdown", { bubbles: true })));
      for (let i = 0; i < 50 && !t2.opened; i++) await act(async () => vi.advanceTimersByTime(16));
      expect([t1.opened, t2.opened]).toEqual([false, true]);
      for (let i = 0; i < 50 && pictures()[1]; i++) await act(async () => vi.advanceTimersByTime(16));
      expect(pictures()).toEqual([true, false, false]);
      expect(FakeTerminal.drawings).toContain(t2);
      // The others wait for the output handed out (Builder 3's flood) to be parsed.
      for (let i = 0; i < 10; i++) await act(async () => vi.advanceTimersByTime(16));
      expect([t1.opened, pictures()[0]]).toEqual([false, true]);
      for (let i = 0; i < 200 && pictures()[0]; i++) {
        act(() => t3.parseAll());
        await act(async () => vi.advanceTimersByTime(16));
      }
      expect(pictures()).toEqual([false, false, false]);
      expect([t1.opened, t2.opened]).toEqual([true, true]);
      expect(chips()).toEqual(["Done", "Error", "Building"]);
      expect(FakeTerminal.all).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it("after a reload a running agent's terminal opens once the terminal font is in; an ended agent's card shows its picture at once, and its widget opens meanwhile; a copy that came before the running one opened goes to it once open, and its card says Done once that is drawn", async () => {
    let fontIn = false;
    let fontLoaded!: () => void;
    const fonts = { check: () => fontIn, load: () => new Promise<void>((done) => (fontLoaded = done)) };
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout", "performance"] });
    try {
      const replies = new Map<string, (reply: unknown) => void>();
      setup(["builder", "builder"], {
        agentOutput: ({ agentId }) => new Promise((resolve) => replies.set(agentId as string, resolve)),
        statuses: ["done", "building"],
      });
      const chips = () => screen.getAllByTestId("swarm-agent-card").map((c) => within(c).queryByTestId("swarm-agent-status")?.textContent ?? null);
      const [b1, b2] = [1, 2].map((n) => `${ID}--Builder_${n}`);
      await act(async () => {
        replies.get(b1)!({ success: true, data: "built\r\n", end: 7, dropped: false, exitCode: 0 });
        replies.get(b2)!({ success: true, data: "building\r\n", end: 10, dropped: false });
      });
      const [t1, t2] = FakeTerminal.all;
      // Held for the font: the running agent's terminal does not open, and its copy is not parsed at the
      // agent's start size. The ended agent's emulator takes its copy at once, its card shows the
      // picture once it is parsed, and its widget opens with the font the page has.
      expect(t2.written).toEqual([]);
      expect(t1.text).toBe(`built\r\n${exitLine(0)}`);
      act(() => t1.parseAll());
      act(() => vi.advanceTimersByTime(16));
      expect(screen.getAllByTestId("swarm-agent-card")[0].querySelector(".qv-swarm-picture")).not.toBeNull();
      expect(chips()).toEqual(["Done", "Building"]);
      for (let i = 0; i < 20; i++) act(() => vi.advanceTimersByTime(16));
      expect([t1.opened, t2.opened]).toEqual([true, false]);
      expect(t2.written).toEqual([]);
      fontIn = true;
      await act(async () => fontLoaded());
      for (let i = 0; i < 20 && !t2.opened; i++) act(() => vi.advanceTimersByTime(16));
      expect([t1.opened, t2.opened]).toEqual([true, true]);
      // The copy went to its terminal as it opened; parsed, it is drawn at the coming frame, and only then the state changes.
      expect(t2.text).toBe("building\r\n");
      expect(chips()).toEqual(["Done", "Building"]);
      act(() => t2.parseAll());
      await act(async () => vi.advanceTimersByTime(16));
      await act(async () => vi.advanceTimersByTime(16));
      expect(FakeTerminal.drawings).toContain(t2);
      expect(chips()).toEqual(["Done", "Building"]);
    } finally {
      vi.useRealTimers();
      delete (document as { fonts?: unknown }).fonts;
    }
  });

  it("an agent that ends shows the state it had until its terminal has drawn what the agent printed last", async () => {
    const { shell } = setup(["builder", "builder"]);
    await available();
    const [t1] = FakeTerminal.all;
    const chip = () => within(screen.getAllByTestId("swarm-agent-card")[0]).queryByTestId("swarm-agent-status")?.textContent;
    emitData(shell, `${ID}--Builder_1`, "all done\r\n");
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: `${ID}--Builder_1`, exitCode: 0 }));
    expect(agentStatus()).toEqual(["done", "waiting"]);
    expect(chip()).toBe("Building");
    await parsedUntil(() => expect(chip()).toBe("Done"));
    expect(t1.text).toBe(`all done\r\n${exitLine(0)}`);
    expect(FakeTerminal.drawings).toContain(t1);
  });

  it("after Stop a card that shows its agent's output reads Stopped at once while the rest is drawn; one that shows none waits", async () => {
    const { shell, status } = setup(["builder", "builder", "coordinator"]);
    await available();
    const ids = ["Builder_1", "Builder_2"].map((l) => `${ID}--${l}`);
    const termOf = (id: string) => FakeTerminal.all.find((t) => !t.disposed && t.element?.parentElement?.dataset.agentId === id)!;
    const chips = () => screen.getAllByTestId("swarm-agent-card").map((c) => within(c).queryByTestId("swarm-agent-status")?.textContent);
    await waitFor(() => expect(termOf(ids[0])?.opened && termOf(ids[1])?.opened).toBe(true));
    // Builder 1's card shows its first output; then a flood's worth waits unparsed in both terminals.
    emitData(shell, ids[0], "first\r\n");
    await parsedUntil(() => expect(termOf(ids[0]).text).toBe("first\r\n"));
    await waitFor(() => expect(FakeTerminal.drawings).toContain(termOf(ids[0])));
    const flood = "y\r\n".repeat(20000);
    emitData(shell, ids[0], flood);
    emitData(shell, ids[1], flood);
    const coordinator = `${ID}--Coordinator_1`;
    emitData(shell, coordinator, "planning\r\n");
    await parsedUntil(() => expect(chips()[2]).toBe("Planning"));
    shell.on("swarm_stop", () => {
      status.state = "stopped";
      // The coordinator had ended on its own (the back end does not count its exit as the stop's); its end
      // reaches the page after the user's Stop.
      shell.emit("swarm:agent-exit", { swarmId: ID, agentId: coordinator, exitCode: 0 });
      for (const id of ids) shell.emit("swarm:agent-exit", { swarmId: ID, agentId: id, exitCode: 129, stopped: true });
      return { success: true };
    });
    await userEvent.click(screen.getByRole("button", { name: "Stop swarm execution" }));
    await waitFor(() => expect(agentStatus()).toEqual(["stopped", "stopped", "done"]));
    // Nothing more is parsed: Builder 1 reads Stopped over the output it shows; Builder 2's empty card keeps its state.
    expect(chips().slice(0, 2)).toEqual(["Stopped", "Building"]);
    for (const id of ids) expect(termOf(id).unparsed.length).toBeGreaterThan(0);
    // The rest is drawn in order, with nothing lost, and Builder 2 follows once its terminal has drawn it.
    await parsedUntil(() => expect(chips()).toEqual(["Stopped", "Stopped", "Done"]));
    await parsedUntil(() => expect(termOf(ids[0]).text).toBe(`first\r\n${flood}${exitLine(129)}`));
    expect(termOf(ids[1]).text).toBe(`${flood}${exitLine(129)}`);
  });

  it("an agent that did not start says why on its card, while the others run and once the swarm is gone", async () => {
    const { status } = setup(["builder", "builder"]);
    act(() => useSwarmStore.getState().updateAgentStatus("c1", "error", { startError: "opencode is not installed" }));
    await available();
    const cards = await screen.findAllByTestId("swarm-agent-card");
    const why = `${RUN_TEXTS.notStarted} opencode is not installed`;
    expect(within(cards[1]).getByText(why)).toBeTruthy();
    expect(cards[1].querySelector(".qv-swarm-terminal")).toBeNull();
    expect(cards[0].querySelector(".qv-swarm-terminal")).toBeTruthy();
    status.state = "gone";
    await waitFor(() => expect(screen.getByText(RUN_TEXTS.gone)).toBeTruthy(), { timeout: 8000 });
    const failed = screen.getAllByTestId("swarm-agent-card")[1];
    expect([...failed.querySelectorAll(".qv-swarm-card__body p")].map((p) => p.textContent)).toEqual([why]);
  });

  it("keys typed after a card's paste key go after the pasted text, on every paste path, however late the clipboard answers", async () => {
    const { shell } = setup(["builder"]);
    await available();
    await waitFor(() => expect(FakeTerminal.all.length).toBeGreaterThan(0));
    const term = FakeTerminal.all.at(-1)!;
    await waitFor(() => expect(term.opened).toBe(true));
    const reads: Array<{ selection: unknown; answer: (reply: unknown) => void }> = [];
    shell.on("clipboard_read_text", (args: Record<string, unknown>) =>
      new Promise((answer) => reads.push({ selection: args.selection, answer })));
    const sent = () => shell.callsOf("swarm_write_agent").map((c) => c.data);
    // [the path, how the user takes it, the selection read: the clipboard, or the primary selection]
    const paths: Array<[string, () => void, string | undefined]> = [
      ["Ctrl+Shift+V", () => void term.press({ key: "V", ctrlKey: true, shiftKey: true }), undefined],
      ["Shift+Insert", () => void term.press({ key: "Insert", shiftKey: true }), undefined],
      ["middle click", () => void term.element!.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 1 })), "primary"],
    ];
    for (const [name, pasteKey, selection] of paths) {
      const before = sent().length;
      await act(async () => {
        pasteKey();
        term.press({ key: "Enter", shiftKey: true });
        term.type("\r");
        await flushPromises();
      });
      expect(sent().slice(before), name).toEqual([]);
      expect(reads.at(-1)!.selection, name).toBe(selection);
      await act(async () => {
        reads.at(-1)!.answer({ success: true, text: `pasted words (${name})` });
        await flushPromises();
      });
      expect(sent().slice(before), name).toEqual([`pasted words (${name})`, SHIFT_ENTER_SEQUENCE, "\r"]);
    }
    // Two pastes whose reads answer in the opposite order still go in the order of their keys.
    const before = sent().length;
    await act(async () => {
      term.press({ key: "V", ctrlKey: true, shiftKey: true });
      term.press({ key: "Insert", shiftKey: true });
      term.type("\r");
      await flushPromises();
    });
    await act(async () => {
      reads.at(-1)!.answer({ success: true, text: "second" });
      await flushPromises();
    });
    expect(sent().slice(before)).toEqual([]);
    await act(async () => {
      reads.at(-2)!.answer({ success: true, text: "first" });
      await flushPromises();
    });
    expect(sent().slice(before)).toEqual(["first", "second", "\r"]);
    // Nothing waits any more: a key goes out at once.
    act(() => term.type("x"));
    expect(sent().at(-1)).toBe("x");
  });

  it("a view that launches its swarm asks for no kept output: the agents' output reaches it live", async () => {
    const { shell } = setup(["coordinator"], { launchRunning: true });
    await screen.findAllByTestId("swarm-agent-card");
    expect(shell.callsOf("swarm_agent_output")).toEqual([]);
  });

  it("a card shown before its agent is listed gives the agent its size with the agent's first output", async () => {
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    try {
      const { shell } = setup(["builder"]);
      let listed = false;
      shell.on("swarm_resize_agent", () => (listed ? { success: true } : { success: false, error: "Agent not found" }));
      await screen.findAllByTestId("swarm-agent-card");
      await waitFor(() => expect(FakeTerminal.all.length).toBe(1));
      const term = FakeTerminal.all[0];
      const resizes = () => shell.callsOf("swarm_resize_agent").length;
      await waitFor(() => expect(resizes()).toBeGreaterThan(0));
      const before = resizes();
      listed = true;
      emitData(shell, `${ID}--Builder_1`, "$ ");
      await waitFor(() => expect(resizes()).toBe(before + 1));
      expect(shell.callsOf("swarm_resize_agent").at(-1)).toEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, cols: term.cols, rows: term.rows });
      // Once the agent has the size, later output sends nothing more.
      emitData(shell, `${ID}--Builder_1`, "more");
      await waitFor(() => {
        term.parseAll();
        expect(term.text).toBe("$ more");
      });
      expect(resizes()).toBe(before + 1);
    } finally {
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("output that comes while a refused resize is on its way still gets the agent its size", async () => {
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    try {
      const { shell } = setup(["builder"]);
      // The first resize was made before the agent was listed; its answer comes after the agent's first output.
      let answerFirst: (reply: unknown) => void = () => {};
      let listed = false;
      shell.on("swarm_resize_agent", () =>
        shell.callsOf("swarm_resize_agent").length === 1
          ? new Promise((r) => (answerFirst = r))
          : listed ? { success: true } : { success: false, error: `Agent ${ID}--Builder_1 not found in swarm ${ID}` });
      await waitFor(() => expect(FakeTerminal.all.length).toBe(1));
      const term = FakeTerminal.all[0];
      await waitFor(() => expect(shell.callsOf("swarm_resize_agent")).toHaveLength(1));
      listed = true;
      emitData(shell, `${ID}--Builder_1`, "size 40 120\r\n");
      await act(async () => answerFirst({ success: false, error: `Agent ${ID}--Builder_1 not found in swarm ${ID}` }));
      await waitFor(() => expect(shell.callsOf("swarm_resize_agent")).toHaveLength(2));
      expect(shell.callsOf("swarm_resize_agent")[1]).toEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, cols: term.cols, rows: term.rows });
    } finally {
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("a card that showed read-only, its agent's output before the swarm's first check, sends the size once the swarm answers", async () => {
    const width = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
    try {
      // While the view launches the swarm, the agents' output comes live.
      const { shell } = setup(["builder"], { launchRunning: true });
      let answer: (reply: unknown) => void = () => {};
      shell.on("swarm_status", () => new Promise((r) => (answer = r)));
      emitData(shell, `${ID}--Builder_1`, "size 40 120\r\n");
      await waitFor(() => expect(FakeTerminal.all.length).toBe(1));
      expect(shell.callsOf("swarm_resize_agent")).toHaveLength(0);
      await act(async () => answer({ success: true, status: { id: ID, state: "running" } }));
      await waitFor(() => expect(shell.callsOf("swarm_resize_agent")).toHaveLength(1));
      const term = FakeTerminal.all[0];
      expect(shell.callsOf("swarm_resize_agent")[0]).toEqual({ swarmId: ID, agentId: `${ID}--Builder_1`, cols: term.cols, rows: term.rows });
    } finally {
      width.mockRestore();
      height.mockRestore();
    }
  });

  it("agents printing at once: their terminals draw one per frame in card order, the one the user types in at every frame", async () => {
    setup(["coordinator", "builder", "builder", "reviewer"]);
    await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(FakeTerminal.all.length).toBe(4));
    const terms = [...FakeTerminal.all];
    await waitFor(() => expect(terms.every((t) => t.opened)).toBe(true), { timeout: 8000 });
    fireEvent.focusIn(terms[3].element!);
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    try {
      const frames: number[][] = [];
      for (let frame = 0; frame < 6; frame++) {
        // Each terminal parsed output that changed its rows since the last frame.
        for (const t of terms) t.rowsChanged();
        FakeTerminal.drawings = [];
        vi.advanceTimersByTime(16);
        frames.push(FakeTerminal.drawings.map((t) => terms.indexOf(t)));
      }
      // Several terminals all over the grid drawing in one frame made the engine paint most of the window.
      expect(frames).toEqual([[3, 0], [3, 1], [3, 2], [3, 0], [3, 1], [3, 2]]);
      // When the output stops, every terminal's last rows are drawn, each once.
      for (const t of terms) t.rowsChanged();
      FakeTerminal.drawings = [];
      vi.advanceTimersByTime(10 * 16);
      expect(FakeTerminal.drawings.map((t) => terms.indexOf(t)).sort()).toEqual([0, 1, 2, 3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each(["stopped", "gone"])("a running record is completed when the back end reports the swarm %s", async (state) => {
    const { status } = setup();
    await available();
    status.state = state;
    await waitFor(() => expect(useSwarmStore.getState().swarm!.status).toBe("completed"), { timeout: 8000 });
    expect((await screen.findAllByText(/This terminal session is no longer available/)).length).toBeGreaterThan(0);
    expect(screen.queryByRole("button", { name: "Stop swarm execution" })).toBeNull();
    expect(screen.getByRole("button", { name: "Set up Full Swarm · 12 agents" })).toBeTruthy();
  });

  it("does not complete the record while the launch is still running", async () => {
    setup(undefined, { state: "stopped", launchRunning: true });
    await screen.findAllByText(/This terminal session is no longer available/);
    expect(useSwarmStore.getState().swarm!.status).toBe("running");
  });

  it("Stop: a failure shows its sentence and changes nothing; success completes the record", async () => {
    const { shell } = setup();
    const stop = await screen.findByRole("button", { name: "Stop swarm execution" });
    await waitFor(() => expect((stop as HTMLButtonElement).disabled).toBe(false));
    shell.on("swarm_stop", { success: false, error: "nope" });
    await userEvent.click(stop);
    expect(await screen.findByText("Could not stop the swarm. Try again.")).toBeTruthy();
    expect(useSwarmStore.getState().swarm!.status).toBe("running");
    shell.on("swarm_stop", { success: true });
    await userEvent.click(stop);
    await waitFor(() => expect(useSwarmStore.getState().swarm!.status).toBe("completed"));
    expect(screen.queryByText("Could not stop the swarm. Try again.")).toBeNull();
  });

  it("after Stop the agents show Stopped and each card keeps its output, read-only; the gone text shows once", async () => {
    const { shell, status } = setup();
    await available();
    const ids = ["Coordinator_1", "Builder_1", "Reviewer_1"].map((l) => `${ID}--${l}`);
    ids.forEach((id, i) => emitData(shell, id, `output of agent ${i}\r\n`));
    const termOf = (id: string) => FakeTerminal.all.find((t) => !t.disposed && t.element?.parentElement?.dataset.agentId === id)!;
    // As the back end does: the stop kills the agents, whose exits (killed, so not 0, and said to be the stop's)
    // arrive around the reply.
    shell.on("swarm_stop", () => {
      status.state = "stopped";
      shell.emit("swarm:agent-exit", { swarmId: ID, agentId: ids[0], exitCode: null, stopped: true });
      shell.emit("swarm:agent-exit", { swarmId: ID, agentId: ids[1], exitCode: 1, stopped: true });
      return { success: true };
    });
    await userEvent.click(screen.getByRole("button", { name: "Stop swarm execution" }));
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: ids[2], exitCode: 143, stopped: true }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Set up again" })).toBeTruthy(), { timeout: 8000 });
    expect(useSwarmStore.getState().swarm!.status).toBe("completed");
    expect(agentStatus()).toEqual(["stopped", "stopped", "stopped"]);
    await parsedUntil(() => expect(screen.getAllByLabelText("Status: Stopped")).toHaveLength(3));
    expect(screen.queryByLabelText("Status: Error")).toBeNull();
    expect(screen.getAllByText(/This terminal session is no longer available/)).toHaveLength(1);
    for (const [i, id] of ids.entries()) {
      // The cards open one at a time.
      await parsedUntil(() => expect(termOf(id).text).toContain(`output of agent ${i}`), 8000);
      const term = termOf(id);
      expect(term.element!.parentElement!.dataset.readOnly).toBe("true");
      expect(term.options.disableStdin).toBe(true);
    }
    // Nothing typed reaches the stopped agents, and no resize is sent for them.
    const writes = shell.callsOf("swarm_write_agent").length;
    act(() => termOf(ids[1]).type("ls\r"));
    expect(shell.callsOf("swarm_write_agent")).toHaveLength(writes);
    // A terminal opened later, after switching views, shows the kept output too.
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await userEvent.click(screen.getByRole("button", { name: "Terminals" }));
    await parsedUntil(() => expect(termOf(ids[2]).written[0]).toContain("output of agent 2"), 8000);
  });

  it("an agent that exits on its own still shows Done or Error; an agent without output shows no terminal once the swarm is gone", async () => {
    const { shell, status } = setup(["builder", "builder"]);
    await available();
    emitData(shell, `${ID}--Builder_1`, "hi\r\n");
    act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: `${ID}--Builder_1`, exitCode: 3 }));
    expect(agentStatus()).toEqual(["error", "waiting"]);
    status.state = "gone";
    await waitFor(() => expect(screen.getByText(RUN_TEXTS.noOutput)).toBeTruthy(), { timeout: 8000 });
    const cards = screen.getAllByTestId("swarm-agent-card");
    expect(cards[0].querySelector("[data-read-only]")).toBeTruthy();
    expect(cards[1].querySelector(".qv-swarm-terminal")).toBeNull();
  });

  it("agents ended by a stop show Stopped whatever their exit code; those ended by the program's close say so", async () => {
    const { shell } = setup(["builder", "builder", "builder", "builder"]);
    await available();
    const exit = (n: number, exitCode: number | null, stopped?: boolean) =>
      act(() => shell.emit("swarm:agent-exit", { swarmId: ID, agentId: `${ID}--Builder_${n}`, exitCode, ...(stopped ? { stopped } : {}) }));
    // An MCP client stopped the swarm: a hangup's 129 is no failure of the agent.
    exit(1, 129, true);
    // The user confirmed closing the window: the back end stops everything.
    act(() => useUiStore.getState().setClosing(true));
    exit(2, 129, true);
    exit(3, 0, true);
    // An agent that failed on its own is still an error, also while the window closes.
    exit(4, 2);
    expect(agentStatus()).toEqual(["stopped", "stopped", "stopped", "error"]);
    expect(useSwarmStore.getState().swarm!.config.agents.map((a) => a.stoppedAtClose === true)).toEqual([false, true, true, false]);
    await parsedUntil(() => expect(screen.getAllByLabelText("Status: Stopped")).toHaveLength(3));
    // A status set later drops the mark.
    act(() => useSwarmStore.getState().updateAgentStatus("c1", "building"));
    expect(useSwarmStore.getState().swarm!.config.agents[1].stoppedAtClose).toBeUndefined();
  });

  it("after a restart an agent the close stopped says so on its card", async () => {
    const { status } = setup(["builder", "builder"]);
    status.state = "gone";
    act(() => {
      useSwarmStore.getState().updateAgentStatus("c0", "stopped", { stoppedAtClose: true });
      useSwarmStore.getState().updateAgentStatus("c1", "done");
    });
    const cards = await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(within(cards[0]).getByText(RUN_TEXTS.stoppedAtClose)).toBeTruthy(), { timeout: 8000 });
    expect(within(cards[0]).getByLabelText("Status: Stopped")).toBeTruthy();
    expect(within(cards[1]).getByText(RUN_TEXTS.noOutput)).toBeTruthy();
  });

  it("after a restart each card of an ended swarm says a true sentence: an agent that printed, that its output is no longer kept", async () => {
    // Ended as before the restart: by themselves, by the user's Stop, by the program's close; the back end knows the swarm no more.
    const ended: Array<Partial<SwarmAgentConfig>> = [
      { status: "done", printed: true },
      { status: "error", printed: true },
      { status: "stopped", printed: true },
      { status: "stopped", printed: true, stoppedAtClose: true },
      { status: "stopped", printed: false },
      { status: "stopped", printed: false, stoppedAtClose: true },
      // A record launched before agents were marked: whether it printed is not known.
      { status: "done" },
    ];
    const { status } = setup(ended.map(() => "builder"), {
      agentOutput: () => ({ success: false, error: `Swarm ${ID} not found` }),
    });
    status.state = "gone";
    act(() => {
      const rec = useSwarmStore.getState().swarm!;
      const agents = rec.config.agents.map(({ printed: _p, ...a }, i) => ({ ...a, ...ended[i] }) as SwarmAgentConfig);
      useSwarmStore.setState({ swarm: { ...rec, status: "completed", config: { ...rec.config, agents } } });
    });
    const cards = await screen.findAllByTestId("swarm-agent-card");
    await waitFor(() => expect(screen.getAllByText(/This terminal session is no longer available/)).toHaveLength(1), { timeout: 8000 });
    const says = (card: HTMLElement) => [...card.querySelectorAll(".qv-swarm-card__body p")].map((p) => p.textContent);
    expect(cards.map(says)).toEqual([
      [RUN_TEXTS.outputDropped],
      [RUN_TEXTS.outputDropped],
      [RUN_TEXTS.outputDropped],
      [RUN_TEXTS.stoppedAtClose, RUN_TEXTS.outputDropped],
      [RUN_TEXTS.noOutput],
      [RUN_TEXTS.stoppedAtClose],
      [RUN_TEXTS.outputDropped],
    ]);
    // The terminals that showed while the swarm's check was on its way are disposed as their cards
    // give way (React runs the cleanup after the notices are committed, later on a busy machine).
    await waitFor(() => expect(FakeTerminal.all.filter((t) => !t.disposed)).toHaveLength(0));
  });

  it("a kept copy of output marks its agent as having printed, so the mark outlives the copy", async () => {
    const copies: Record<string, unknown> = {
      [`${ID}--Builder_1`]: { success: true, data: "built\r\n", end: 7, dropped: false },
      [`${ID}--Builder_2`]: { success: true, data: "", end: 90000, dropped: true },
      [`${ID}--Builder_3`]: { success: true, data: "", end: 0, dropped: false },
    };
    setup(["builder", "builder", "builder"], { state: "stopped", agentOutput: ({ agentId }) => copies[agentId as string] });
    await waitFor(() => expect(useSwarmStore.getState().swarm!.config.agents.map((a) => a.printed)).toEqual([true, true, false]));
  });

  it("closing Builder 1 of three keeps the others' labels; closing the last agent completes the record", async () => {
    const { shell } = setup(["builder", "builder", "builder"]);
    await available();
    await userEvent.click(screen.getByRole("button", { name: "Close Builder 1" }));
    await waitFor(() => expect(useSwarmStore.getState().swarm!.config.agents.map((a) => a.label)).toEqual(["Builder 2", "Builder 3"]));
    expect(shell.callsOf("swarm_close_agent")).toEqual([{ swarmId: ID, agentId: `${ID}--Builder_1` }]);
    shell.on("swarm_close_agent", { success: false, error: "Swarm busy" });
    await userEvent.click(screen.getByRole("button", { name: "Close Builder 2" }));
    expect(await screen.findByText("Swarm busy")).toBeTruthy();
    shell.on("swarm_close_agent", { success: true });
    await userEvent.click(screen.getByRole("button", { name: "Close Builder 2" }));
    await userEvent.click(await screen.findByRole("button", { name: "Close Builder 3" }));
    await waitFor(() => expect(useSwarmStore.getState().swarm!.status).toBe("completed"));
  });

  it("the command bar types one line and Enter into each target; failures go to the activity panel", async () => {
    const { shell } = setup(["coordinator", "builder"]);
    const field = await screen.findByTestId("swarm-command-input");
    await waitFor(() => expect((field as HTMLTextAreaElement).disabled).toBe(false));
    shell.on("swarm_write_agent", ({ agentId }: Record<string, unknown>) =>
      agentId === `${ID}--Builder_1` ? { success: false, error: `Agent ${agentId} not found in swarm ${ID}` } : { success: true });
    fireEvent.change(screen.getByLabelText("Command target"), { target: { value: "@all" } });
    fireEvent.change(field, { target: { value: "fix\nthe <b>tests</b>" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(shell.callsOf("swarm_write_agent").length).toBe(3));
    expect(shell.callsOf("swarm_write_agent").map((c) => [c.agentId, c.data])).toEqual([
      [`${ID}--Coordinator_1`, "fix the <b>tests</b>"], [`${ID}--Coordinator_1`, "\r"], [`${ID}--Builder_1`, "fix the <b>tests</b>"],
    ]);
    expect((field as HTMLTextAreaElement).value).toBe("");
    await userEvent.click(screen.getByRole("button", { name: "Activity" }));
    const panel = screen.getByRole("complementary", { name: "Activity" });
    const items = within(panel).getAllByRole("listitem").map((li) => li.querySelector("p")!.textContent);
    expect(items).toEqual([`Not delivered — Builder 1: Agent ${ID}--Builder_1 not found in swarm ${ID}`, "Sent to @all: fix\nthe <b>tests</b>"]);
    expect(panel.querySelector("b")).toBeNull();
  });

  it("the chat shows mail as text, counts unread while hidden, and writes operator mail to every roster label", async () => {
    const { fs, shell } = setup(["coordinator", "builder"], {
      files: { "agents.json": JSON.stringify([{ label: "Coordinator 1", role: "coordinator" }, { label: "Builder 1", role: "builder" }]) },
    });
    fs.put(`${PATH}/inbox/@operator/100-aa.json`, JSON.stringify({ id: "100-aa", from: "Builder 1", to: "@operator", body: "<img src=x onerror=alert(1)>done", type: "worker_done", timestamp: "100" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /Chat/ }).textContent).toContain("1 unread messages"), { timeout: 8000 });
    await userEvent.click(screen.getByRole("button", { name: /Chat/ }));
    expect(screen.getByRole("button", { name: /Chat/ }).textContent).toBe("Chat");
    const msg = await screen.findByTestId("swarm-chat-message");
    expect(msg.querySelector(".qv-swarm-msg__body")!.textContent).toBe("<img src=x onerror=alert(1)>done");
    expect(msg.querySelector("img")).toBeNull();
    expect(within(msg).getByText("Done")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByRole("option", { name: "Builder 1" }).length).toBe(1));
    const box = screen.getByLabelText("Message to the swarm");
    fireEvent.change(box, { target: { value: "  status?  " } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(shell.callsOf("file_write").length).toBe(3));
    expect(shell.callsOf("file_mkdir")).toEqual([
      { dirPath: `${PATH}/inbox/Coordinator 1` }, { dirPath: `${PATH}/inbox/Builder 1` }, { dirPath: `${PATH}/sent` },
    ]);
    const [first, written, sent] = shell.callsOf("file_write").map((w) => JSON.parse(w.content as string));
    expect(written).toMatchObject({ from: "@operator", to: "Builder 1", body: "status?", type: "message" });
    expect(Object.keys(written)).toEqual(["id", "from", "to", "body", "type", "timestamp"]);
    expect(shell.callsOf("file_write")[1].filePath).toBe(`${PATH}/inbox/Builder 1/${written.id}.json`);
    // One message, one id: the copies in each inbox and the operator's own record.
    expect(first.id).toBe(written.id);
    expect(sent).toMatchObject({ id: written.id, from: "@operator", to: "@all", recipients: ["Coordinator 1", "Builder 1"], body: "status?" });
    expect(shell.callsOf("file_write")[2].filePath).toBe(`${PATH}/sent/${written.id}.json`);
  });

  it("every operator message shows once in the chat with its recipients, also after the agents consumed their copies", async () => {
    const { fs, shell } = setup(["coordinator", "builder"], {
      files: { "agents.json": JSON.stringify([{ label: "Coordinator 1", role: "coordinator" }, { label: "Builder 1", role: "builder" }]) },
    });
    await available();
    await userEvent.click(screen.getByRole("button", { name: /Chat/ }));
    // The chat's composer writes mail; the command bar under it types into the agents' terminals.
    expect(screen.getAllByPlaceholderText("Direct the Swarm...")).toHaveLength(2);
    const box = screen.getByLabelText("Message to the swarm");
    const send = async (to: string, body: string) => {
      await waitFor(() => expect(screen.getAllByRole("option", { name: "Builder 1" }).length).toBe(1));
      fireEvent.change(screen.getByLabelText("Recipient"), { target: { value: to } });
      fireEvent.change(box, { target: { value: body } });
      fireEvent.keyDown(box, { key: "Enter" });
      await waitFor(() => expect((box as HTMLTextAreaElement).value).toBe(""));
    };
    await send("Builder 1", "just you");
    await send("@all", "everyone");
    const rows = () => screen.queryAllByTestId("swarm-chat-message").map((m) => [
      m.querySelector("strong")!.textContent, m.querySelector("[data-testid=swarm-chat-recipients]")?.textContent, m.querySelector(".qv-swarm-msg__body")!.textContent,
    ]);
    const expected = [["You", "→ Builder 1", "just you"], ["You", "→ All Agents", "everyone"]];
    await waitFor(() => expect(rows()).toEqual(expected), { timeout: 8000 });
    // The agents consume their inboxes: the chat keeps what the operator sent.
    for (const path of [...fs.files.keys()]) if (path.startsWith(`${PATH}/inbox/`)) fs.files.delete(path);
    // Two more passes over the sent records: the first pass after the deletion has finished.
    const sentLists = () => shell.callsOf("file_list").filter((c) => c.dirPath === `${PATH}/sent`).length;
    const before = sentLists();
    await waitFor(() => expect(sentLists()).toBeGreaterThanOrEqual(before + 2), { timeout: 4 * CHAT_POLL_MS });
    expect(rows()).toEqual(expected);

    // A line typed into a terminal through the command bar under the chat reaches the terminal and shows
    // in the chat too, once, naming its recipient.
    fireEvent.change(screen.getByLabelText("Command target"), { target: { value: "Coordinator 1" } });
    const field = screen.getByTestId("swarm-command-input");
    fireEvent.change(field, { target: { value: "run the tests" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => {
      const calls = shell.callsOf("swarm_write_agent");
      const at = calls.findIndex((c) => c.data === "run the tests");
      expect(calls[at]).toEqual({ swarmId: ID, agentId: `${ID}--Coordinator_1`, data: "run the tests" });
      expect(calls.slice(at + 1)).toContainEqual({ swarmId: ID, agentId: `${ID}--Coordinator_1`, data: "\r" });
    });
    await waitFor(() => expect(rows()).toEqual([...expected, ["You", "→ Coordinator 1", "run the tests"]]), { timeout: 8000 });
    expect(screen.getAllByTestId("swarm-chat-message")[2].textContent).toContain("typed in terminal");
    expect(screen.getByRole("button", { name: /Chat/ }).textContent).toBe("Chat");
  });

  it("a broadcast polled while its copies are still being written never reads as sent to the first agent", async () => {
    const labels = ["Coordinator 1", "Builder 1", "Builder 2"];
    const { fs, shell } = setup(["coordinator", "builder", "builder"], {
      files: { "agents.json": JSON.stringify(labels.map((label, i) => ({ label, role: i ? "builder" : "coordinator" }))) },
    });
    // The second inbox copy is held back until a poll has seen the first one.
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    shell.on("file_write", ({ filePath, content }: Record<string, unknown>) => {
      const write = () => {
        fs.put(filePath as string, content as string);
        return { success: true };
      };
      return (filePath as string).startsWith(`${PATH}/inbox/Builder 1/`) ? held.then(write) : write();
    });
    await available();
    await userEvent.click(screen.getByRole("button", { name: /Chat/ }));
    await waitFor(() => expect(screen.getAllByRole("option", { name: "Builder 2" }).length).toBe(1));
    const box = screen.getByLabelText("Message to the swarm");
    fireEvent.change(box, { target: { value: "status please" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect([...fs.files.keys()].some((p) => p.startsWith(`${PATH}/inbox/Coordinator 1/`))).toBe(true));
    // A whole poll runs over the first copy: it lists that inbox, and the next poll starts after it.
    const listedAfter = (dir: string, from: number) => shell.calls.slice(from).findIndex((c) => c.cmd === "file_list" && c.args.dirPath === dir);
    const start = shell.calls.length;
    await waitFor(() => {
      const seen = listedAfter(`${PATH}/inbox/Coordinator 1`, start);
      expect(seen).toBeGreaterThanOrEqual(0);
      expect(listedAfter(`${PATH}/sent`, start + seen)).toBeGreaterThanOrEqual(0);
    }, { timeout: 3 * CHAT_POLL_MS });
    const rows = () => screen.queryAllByTestId("swarm-chat-message").map((m) => [
      m.querySelector("strong")!.textContent, m.querySelector("[data-testid=swarm-chat-recipients]")?.textContent, m.querySelector(".qv-swarm-msg__body")!.textContent,
    ]);
    expect(rows().filter(([, to]) => to === "→ Coordinator 1")).toEqual([]);
    act(() => release());
    await waitFor(() => expect((box as HTMLTextAreaElement).value).toBe(""));
    for (const label of labels) expect([...fs.files.keys()].some((p) => p.startsWith(`${PATH}/inbox/${label}/`)), label).toBe(true);
    await waitFor(() => expect(rows()).toEqual([["You", "→ All Agents", "status please"]]), { timeout: 3 * CHAT_POLL_MS });
  });

  it("the activity line keeps its fields apart", async () => {
    setup(["builder"]);
    await available();
    const field = screen.getByTestId("swarm-command-input");
    fireEvent.change(field, { target: { value: "go" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await userEvent.click(screen.getByRole("button", { name: "Activity" }));
    const item = within(screen.getByRole("complementary", { name: "Activity" })).getByRole("listitem");
    expect(item.firstElementChild!.textContent).toMatch(/^\s*Operator\s+Running\s+\d/);
  });
});

describe("readMailbox", () => {
  it("reads each message file once, only new names later, skips unsafe folders and sorts by timestamp", async () => {
    const shell = installFakeShell();
    const fs = new MemoryFiles().attach(shell);
    const put = (who: string, id: string, ts: string) =>
      fs.put(`${PATH}/inbox/${who}/${id}.json`, JSON.stringify({ id, from: "x", to: who, body: id, type: "message", timestamp: ts }));
    put("Builder 1", "200-b", "200");
    put("@operator", "100-a", "100");
    fs.put(`${PATH}/inbox/Builder 1/broken.json`, "{");
    fs.put(`${PATH}/inbox/Builder 1/note.txt`, "x");
    const cache = new Map();
    expect((await readMailbox(PATH, cache)).map((m) => m.id)).toEqual(["100-a", "200-b"]);
    const reads = () => shell.callsOf("file_read").map((c) => (c.filePath as string).slice(PATH.length + 7));
    expect(reads().sort()).toEqual(["@operator/100-a.json", "Builder 1/200-b.json", "Builder 1/broken.json"]);
    put("Builder 1", "300-c", "050");
    fs.files.delete(`${PATH}/inbox/@operator/100-a.json`);
    shell.calls.length = 0;
    expect((await readMailbox(PATH, cache)).map((m) => m.id)).toEqual(["300-c", "200-b"]);
    expect(reads().sort()).toEqual(["Builder 1/300-c.json", "Builder 1/broken.json"]);
    expect([...cache.keys()].sort()).toEqual(["Builder 1/200-b.json", "Builder 1/300-c.json"]);
  });

  it("shows an operator message once, from the operator's record, and older operator copies without a record as they are", async () => {
    const shell = installFakeShell();
    const fs = new MemoryFiles().attach(shell);
    const copy = { from: "@operator", body: "hi", type: "message", timestamp: "150" };
    fs.put(`${PATH}/sent/150-s.json`, JSON.stringify({ ...copy, id: "150-s", to: "@all", recipients: ["A", "B"], via: "mail" }));
    fs.put(`${PATH}/inbox/A/150-s.json`, JSON.stringify({ ...copy, id: "150-s", to: "A" }));
    fs.put(`${PATH}/inbox/B/150-s.json`, JSON.stringify({ ...copy, id: "150-s", to: "B" }));
    fs.put(`${PATH}/inbox/B/160-o.json`, JSON.stringify({ ...copy, id: "160-o", to: "B", timestamp: "160" }));
    fs.put(`${PATH}/inbox/@operator/170-x.json`, JSON.stringify({ id: "170-x", from: "A", to: "@operator", body: "ok", type: "status", timestamp: "170" }));
    const list = await readMailbox(PATH, new Map());
    expect(list.map((m) => [m.id, m.to])).toEqual([["150-s", "@all"], ["160-o", "B"], ["170-x", "@operator"]]);
  });
});
