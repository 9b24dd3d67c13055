import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useBoardTaskStore } from "../board/boardTaskStore";
import { useAgentChatStore, useThreadChatStore } from "../chat/chatStore";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { useSwarmStore } from "../swarm/swarmStore";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { alertAllowed, MAX_PENDING_OSC, NotificationChime, notificationChime, TerminalAlertParser } from "./alerts";
import { installAlertSources } from "../shell/alertSources";

const ESC = "\x1b";
const BEL = "\x07";

describe("TerminalAlertParser", () => {
  it("finds bells and notification sequences", () => {
    const rows: Array<[string, number[]]> = [
      [`plain text`, []],
      [`a${BEL}b${BEL}`, [0]],
      [`${ESC}]133;D${BEL}`, [0]],
      [`${ESC}]133;D;2${BEL}`, [2]],
      [`${ESC}]133;D;-1${ESC}\\`, [-1]],
      [`${ESC}]133;A${BEL}`, []],
      [`${ESC}]9;4;1;50${BEL}`, []],
      [`${ESC}]9;Build done${BEL}`, [0]],
      [`${ESC}]777;notify;title;body${BEL}`, [0]],
      [`${ESC}]0;window title${BEL}`, []],
      [`${ESC}[31mred${ESC}[0m`, []],
      [`${ESC}]133;D;1${BEL}${BEL}${ESC}]9;x${ESC}\\`, [1, 0]],
      // Colour sequences before and between bells and notifications.
      [`${ESC}[32mok${ESC}[0m ${ESC}[1m${BEL}${ESC}[0m${ESC}]9;y${BEL}${ESC}[2K`, [0]],
      // The terminator nearest the introducer ends the sequence, whichever kind it is.
      [`${ESC}]9;a${ESC}\\${BEL}`, [0]],
      [`${ESC}]9;a${BEL}${ESC}]133;D;3${ESC}\\`, [0, 3]],
      [`${ESC}]9;a${ESC}[m${BEL}`, [0]],
    ];
    for (const [chunk, codes] of rows) expect(new TerminalAlertParser().feed(chunk), JSON.stringify(chunk)).toEqual(codes);
  });

  it("gives one code of each kind a chunk holds, the first of it, however many alerts the chunk holds", () => {
    const rows: Array<[string, string, number[]]> = [
      ["bells", BEL.repeat(1 << 16), [0]],
      ["bells among text and sequences", `a${BEL}${ESC}[1m${BEL}b${ESC}]0;t${BEL}${BEL}`.repeat(4096), [0]],
      ["failures, completions and stops", Array.from({ length: 3000 }, (_, k) => `${ESC}]133;D;${k % 7}${BEL}${BEL}${ESC}]133;D;${k % 2 ? 130 : 143}${ESC}\\`).join(""),
        [0, 143, 1]],
    ];
    for (const [what, chunk, codes] of rows) expect(new TerminalAlertParser().feed(chunk), what).toEqual(codes);
  });

  it("completes sequences cut between chunks", () => {
    const p = new TerminalAlertParser();
    expect(p.feed(`out${ESC}]133;D`)).toEqual([]);
    expect(p.feed(`;7${BEL}more`)).toEqual([7]);
    expect(p.feed(`x${ESC}`)).toEqual([]);
    expect(p.feed(`]9;done${BEL}`)).toEqual([0]);
    // A lone ESC completed by an ordinary character is no alert, and nothing stays pending.
    expect(p.feed(`${ESC}`)).toEqual([]);
    expect(p.feed(`[0m${BEL}`)).toEqual([0]);
  });

  it("holds at most 4096 characters of an unterminated sequence", () => {
    const p = new TerminalAlertParser();
    expect(p.feed(`${ESC}]9;${"x".repeat(10_000)}`)).toEqual([]);
    // The cut sequence lost its tail, so its terminator ends a shorter payload, still a plain notification.
    expect(p.feed(BEL)).toEqual([0]);
    const q = new TerminalAlertParser();
    q.feed(`${ESC}]133;D;${"1".repeat(MAX_PENDING_OSC * 2)}`);
    // The pending text stays bounded however much more arrives unterminated.
    for (let i = 0; i < 5; i++) q.feed("2".repeat(MAX_PENDING_OSC));
    expect((q as unknown as { pending: string }).pending.length).toBeLessThanOrEqual(MAX_PENDING_OSC);
  });
});

describe("alert rule", () => {
  const on = { terminalAlerts: true, completedAlerts: true, errorAlerts: true, stoppedAlerts: true };
  it("chooses the preference by kind of alert", () => {
    const rows: Array<[number, boolean, boolean, Partial<typeof on>, boolean]> = [
      [2, true, false, {}, true],
      [2, true, false, { terminalAlerts: false }, false],
      [2, false, false, { terminalAlerts: false }, true],
      [0, true, false, { completedAlerts: false }, false],
      [0, true, false, { errorAlerts: false }, true],
      [130, true, false, { errorAlerts: false }, true],
      [130, true, false, { stoppedAlerts: false }, false],
      [137, false, false, { stoppedAlerts: false, errorAlerts: true }, false],
      [143, false, false, { stoppedAlerts: true, errorAlerts: false }, true],
      [3221225786, false, false, { stoppedAlerts: false }, false],
      [0, false, true, { stoppedAlerts: false }, false],
      [1, false, false, { errorAlerts: false }, false],
    ];
    for (const [code, user, stopped, prefs, allowed] of rows)
      expect(alertAllowed(code, user, stopped, { ...on, ...prefs }), `${code} ${user} ${stopped} ${JSON.stringify(prefs)}`).toBe(allowed);
  });
});

/**
 * An audio context that records the tones scheduled on it. As the engine's,
 * it starts only within a user gesture (`gesture`) or once it has run before,
 * and its tones end when the test says so (`endTones`).
 */
function fakeAudio(initialState: AudioContextState = "running") {
  const tones: number[] = [];
  const live = new Set<{ onended: null | (() => void) }>();
  let hasRun = initialState === "running";
  const ctx = {
    state: initialState,
    gesture: false,
    currentTime: 5,
    destination: {},
    // The state changes a moment after the call, as the engine's does.
    resume: vi.fn(async () => {
      if (ctx.state === "closed" || !(hasRun || ctx.gesture)) return;
      hasRun = true;
      await Promise.resolve();
      ctx.state = "running";
    }),
    suspend: vi.fn(async () => {
      await Promise.resolve();
      if (ctx.state === "running") ctx.state = "suspended";
    }),
    createOscillator: () => {
      const osc = {
        type: "", frequency: { value: 0 }, onended: null as null | (() => void),
        connect: vi.fn(), disconnect: vi.fn(), start: vi.fn(() => {
          tones.push(osc.frequency.value);
          live.add(osc);
        }), stop: vi.fn(),
      };
      return osc;
    },
    createGain: () => ({
      gain: { setValueAtTime: vi.fn(), linearRampToValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() },
      connect: vi.fn(), disconnect: vi.fn(),
    }),
  };
  const endTones = () => {
    for (const osc of [...live]) {
      live.delete(osc);
      osc.onended?.();
    }
  };
  return {
    ctx: ctx as unknown as AudioContext & { state: AudioContextState; gesture: boolean },
    tones,
    endTones,
    make: vi.fn(() => ctx as unknown as AudioContext),
  };
}

/** Lets the fake's promises settle. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe("NotificationChime", () => {
  it("plays two tones, spaced at least 900 ms apart unless forced, and only with sound on", async () => {
    let now = 10_000;
    const audio = fakeAudio();
    const chime = new NotificationChime(audio.make, () => now);
    expect(await chime.play()).toBe(true);
    expect(audio.tones).toEqual([660, 880]);
    now += 500;
    expect(await chime.play()).toBe(false);
    expect(await chime.play(true)).toBe(true);
    now += 899;
    expect(await chime.play()).toBe(false);
    now += 900;
    useInteractionSettingsStore.getState().setPreference("sound", false);
    expect(await chime.play()).toBe(false);
    expect(await chime.play(true)).toBe(true);
    expect(audio.make).toHaveBeenCalledTimes(1);
  });

  it("reports false when audio cannot run", async () => {
    const suspended = fakeAudio("suspended");
    suspended.ctx.resume = vi.fn(async () => {});
    expect(await new NotificationChime(suspended.make).play()).toBe(false);
    const broken = new NotificationChime(() => {
      throw new Error("no audio");
    });
    expect(await broken.play(true)).toBe(false);
  });

  it("runs the audio context only while a chime sounds", async () => {
    let now = 10_000;
    const audio = fakeAudio("suspended");
    const chime = new NotificationChime(audio.make, () => now);
    // The first gesture starts the context, which then rests until a chime.
    audio.ctx.gesture = true;
    chime.unlock();
    audio.ctx.gesture = false;
    await settle();
    expect(audio.ctx.resume).toHaveBeenCalledTimes(1);
    expect(audio.ctx.state).toBe("suspended");
    // Later gestures leave it resting.
    chime.unlock();
    await settle();
    expect(audio.ctx.state).toBe("suspended");
    expect(audio.make).toHaveBeenCalledTimes(1);

    // A chime outside a gesture resumes it and plays; it rests once both tones have ended.
    expect(await chime.play()).toBe(true);
    expect(audio.tones).toEqual([660, 880]);
    expect(audio.ctx.state).toBe("running");
    audio.endTones();
    await settle();
    expect(audio.ctx.state).toBe("suspended");

    // A chime that starts while the context is being suspended still sounds.
    now += 1000;
    expect(await chime.play()).toBe(true);
    audio.endTones();
    expect(audio.ctx.state).toBe("running");
    now += 1000;
    expect(await chime.play()).toBe(true);
    expect(audio.ctx.state).toBe("running");
    expect(audio.tones).toEqual([660, 880, 660, 880, 660, 880]);
    audio.endTones();
    await settle();
    expect(audio.ctx.state).toBe("suspended");
  });

  it("plays one chime for a flood of alerts that come while the context starts, and holds none of them", async () => {
    const audio = fakeAudio("suspended");
    audio.ctx.gesture = true;
    const asked: Array<() => void> = [];
    // The engine starts the context a while after it is asked.
    audio.ctx.resume = vi.fn(() => new Promise<void>((done) => asked.push(done)).then(() => void (audio.ctx.state = "running")));
    const chime = new NotificationChime(audio.make);
    const plays = Array.from({ length: 1000 }, () => chime.play());
    await settle();
    for (const started of asked) started();
    const played = await Promise.all(plays);
    expect(played.filter(Boolean)).toHaveLength(1);
    expect(audio.tones).toEqual([660, 880]);
    expect(audio.ctx.resume).toHaveBeenCalledTimes(1);
  });

  it("a context created before any gesture plays once a gesture has started it", async () => {
    const audio = fakeAudio("suspended");
    const chime = new NotificationChime(audio.make);
    expect(await chime.play(true)).toBe(false);
    audio.ctx.gesture = true;
    chime.unlock();
    audio.ctx.gesture = false;
    await settle();
    expect(audio.ctx.state).toBe("suspended");
    expect(await chime.play(true)).toBe(true);
    expect(audio.make).toHaveBeenCalledTimes(1);
  });
});

describe("alert sources", () => {
  let shell: FakeShell;
  let stop: () => void;
  let play: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    shell = installFakeShell();
    const chime = new NotificationChime(fakeAudio().make);
    play = vi.fn(async () => true);
    chime.play = play as never;
    stop = installAlertSources(chime);
  });
  afterEach(() => stop());

  it("chimes for terminal output and exits, never for sign-in terminals", () => {
    shell.emit("terminal:data", { id: "slot-1", data: `${ESC}]133;D;2` });
    shell.emit("terminal:data", { id: "slot-1", data: BEL });
    shell.emit("terminal:data", { id: "account-claude", data: `${BEL}${BEL}` });
    shell.emit("terminal:exit", { id: "account-claude", exitCode: 1 });
    expect(play).toHaveBeenCalledTimes(1);
    shell.emit("terminal:exit", { id: "slot-1", exitCode: 130 });
    expect(play).toHaveBeenCalledTimes(2);
  });

  it("applies the user-terminal switch to terminals only, not to swarm agents", () => {
    useInteractionSettingsStore.getState().setPreference("terminalAlerts", false);
    shell.emit("terminal:data", { id: "slot-1", data: BEL });
    shell.emit("terminal:exit", { id: "slot-1", exitCode: 2 });
    expect(play).not.toHaveBeenCalled();
    shell.emit("swarm:agent-data", { swarmId: "s", agentId: "s--Builder_1", data: `${ESC}]9;done${BEL}` });
    shell.emit("swarm:agent-exit", { swarmId: "s", agentId: "s--Builder_1", exitCode: 0 });
    expect(play).toHaveBeenCalledTimes(2);
  });

  it("exit 130 chimes only with stopped alerts on, whatever the error switch says", () => {
    const prefs = useInteractionSettingsStore.getState();
    prefs.setPreference("stoppedAlerts", false);
    shell.emit("terminal:exit", { id: "slot-1", exitCode: 130 });
    expect(play).not.toHaveBeenCalled();
    prefs.setPreference("errorAlerts", false);
    prefs.setPreference("stoppedAlerts", true);
    shell.emit("terminal:exit", { id: "slot-2", exitCode: 130 });
    expect(play).toHaveBeenCalledTimes(1);
  });

  it("a terminal the user ended is a stop: its hangup code plays no error chime", () => {
    const prefs = useInteractionSettingsStore.getState();
    prefs.setPreference("stoppedAlerts", false);
    shell.emit("terminal:exit", { id: "slot-1", exitCode: 129, stopped: true });
    expect(play).not.toHaveBeenCalled();
    // The same code from a shell that ended by itself is an error.
    shell.emit("terminal:exit", { id: "slot-2", exitCode: 129 });
    expect(play).toHaveBeenCalledTimes(1);
  });

  it("stops listening when removed", () => {
    stop();
    expect(shell.listenerCount("terminal:data")).toBe(0);
    shell.emit("terminal:data", { id: "slot-1", data: BEL });
    expect(play).not.toHaveBeenCalled();
  });
});

describe("alerts of the swarm, board and chat stores", () => {
  type Switch = "completedAlerts" | "errorAlerts" | "stoppedAlerts";
  const SWITCHES: Switch[] = ["completedAlerts", "errorAlerts", "stoppedAlerts"];
  let stop: () => void;
  let play: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    installFakeShell();
    // The page's one chime: a store that played it directly would be heard here too.
    play = vi.spyOn(notificationChime, "play").mockResolvedValue(true);
    stop = installAlertSources();
  });
  afterEach(() => {
    stop();
    play.mockRestore();
  });

  /** Runs the change once with only `on` switched on, and once with only it switched off. */
  const chimesUnder = async (on: Switch, change: () => void | Promise<void>, reset: () => void) => {
    const prefs = useInteractionSettingsStore.getState();
    const heard: number[] = [];
    for (const only of [true, false]) {
      for (const s of SWITCHES) prefs.setPreference(s, only ? s === on : s !== on);
      reset();
      play.mockClear();
      await change();
      heard.push(play.mock.calls.length);
    }
    return heard;
  };

  const launched = () => {
    useSwarmStore.setState({ swarm: null });
    const store = useSwarmStore.getState();
    store.createSwarm("s");
    store.launchSwarm();
    return useSwarmStore.getState().swarm!.config.agents[0].id;
  };

  it.each([
    ["completed", "completedAlerts"],
    ["failed", "errorAlerts"],
    ["paused", "stoppedAlerts"],
  ] as const)("the swarm turning %s chimes under %s only", async (status, on) => {
    const heard = await chimesUnder(on, () => useSwarmStore.getState().updateSwarmStatus(status), launched);
    expect(heard).toEqual([1, 0]);
  });

  it.each([
    ["done", "building", "completedAlerts"],
    ["error", "reviewing", "errorAlerts"],
    ["waiting", "planning", "stoppedAlerts"],
  ] as const)("an agent turning %s from %s chimes under %s only", async (status, from, on) => {
    let agent = "";
    const heard = await chimesUnder(on, () => useSwarmStore.getState().updateAgentStatus(agent, status), () => {
      agent = launched();
      useSwarmStore.getState().updateAgentStatus(agent, from);
    });
    expect(heard).toEqual([1, 0]);
  });

  it("stays quiet for changes that finish nothing", () => {
    const agent = launched();
    const store = useSwarmStore.getState();
    store.updateSwarmStatus("running");
    store.updateAgentStatus(agent, "building");
    // Waiting after launch, not after work, is no stop.
    store.updateAgentStatus(useSwarmStore.getState().swarm!.config.agents[1].id, "waiting");
    // A saved session swapped in with another swarm is not a change of the live one.
    const other = { ...useSwarmStore.getState().swarm!, id: "swarm-other", status: "completed" as const };
    useSwarmStore.setState({ swarm: other });
    const board = useBoardTaskStore.getState();
    const id = board.addTask({ title: "t", description: "", status: "todo", priority: "low" });
    board.moveTask(id, "in-progress");
    expect(play).not.toHaveBeenCalled();
  });

  it("a swarm task becoming done chimes once", () => {
    launched();
    const rec = useSwarmStore.getState().swarm!;
    useSwarmStore.setState({ swarm: { ...rec, tasks: [{ id: "t1", status: "in-progress" }] } });
    useSwarmStore.setState({ swarm: { ...rec, tasks: [{ id: "t1", status: "done" }] } });
    useSwarmStore.setState({ swarm: { ...rec, tasks: [{ id: "t1", status: "done" }, { id: "t2", status: "todo" }] } });
    expect(play).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["done", "completedAlerts"],
    ["cancelled", "stoppedAlerts"],
  ] as const)("a board task moved to %s chimes under %s only", async (status, on) => {
    let id = "";
    const heard = await chimesUnder(on, () => useBoardTaskStore.getState().moveTask(id, status), () => {
      useBoardTaskStore.setState({ tasks: [] });
      id = useBoardTaskStore.getState().addTask({ title: "t", description: "", status: "in-review", priority: "low" });
    });
    expect(heard).toEqual([1, 0]);
  });

  it.each([
    ["an answer", "completedAlerts", { success: true, text: "hi", error: null, cancelled: false }],
    ["a failure", "errorAlerts", { success: false, text: "", error: "Claude returned no text.", cancelled: false }],
    ["a stop", "stoppedAlerts", { success: false, text: "", error: "Stopped.", cancelled: true }],
  ] as const)("a chat request ending in %s chimes under %s only, in either chat store", async (_what, on, reply) => {
    installFakeShell().on("chat_send", reply);
    for (const store of [useThreadChatStore, useAgentChatStore]) {
      let id = "";
      const heard = await chimesUnder(on, () => store.getState().send(id, "question", "plan"), () => {
        id = store.getState().create("ws", "/w", "claude", "plan");
      });
      expect(heard).toEqual([1, 0]);
    }
  });

  it("stops listening to the stores when removed", () => {
    const agent = launched();
    stop();
    useSwarmStore.getState().updateAgentStatus(agent, "done");
    expect(play).not.toHaveBeenCalled();
  });
});
