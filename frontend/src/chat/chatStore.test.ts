// The chat store: what one turn sends (the packed history and its byte cap),
// what each kind of answer leaves in the conversation, and its limits.
import { describe, expect, it, vi } from "vitest";
import {
  CHAT_PREAMBLE, CHAT_TEXTS, ChatError, GROK_MODEL_RULE, MAX_PROMPT_BYTES, createChatStore, packPrompt, utf8Bytes,
  type ChatApi, type ChatMessage, type ChatSendRequest,
} from "./chatStore";

function fakeApi(answer: (r: ChatSendRequest) => Promise<unknown> = async () => ({ success: true, text: "ok", error: null, cancelled: false })) {
  const sent: ChatSendRequest[] = [];
  const cancelled: string[] = [];
  const api: ChatApi = {
    send: vi.fn(async (r: ChatSendRequest) => {
      sent.push(r);
      return answer(r);
    }),
    cancel: vi.fn(async (id: string) => {
      cancelled.push(id);
      return true;
    }),
  };
  return { api, sent, cancelled };
}

let n = 0;
const storeWith = (api?: ChatApi) =>
  createChatStore(`test-chats-${++n}`, { api: () => api });

const msg = (role: ChatMessage["role"], text: string): ChatMessage => ({ id: `${role}-${text.length}`, role, text });

describe("history packing", () => {
  it("writes the preamble, the user and assistant turns and the new question, and leaves notices out", () => {
    expect(packPrompt([msg("user", "hi"), msg("error", "Response stopped."), msg("assistant", "hello")], "  next?\n")).toBe(
      `${CHAT_PREAMBLE}\n\nUSER:\nhi\n\nASSISTANT:\nhello\n\nUSER:\nnext?`,
    );
    expect(packPrompt([], "first")).toBe(`${CHAT_PREAMBLE}\n\nUSER:\nfirst`);
  });

  // A conversation whose one earlier question is padded so that the packed
  // prompt has `total` bytes, with `unit` as the padding character.
  function conversationOf(total: number, unit: string) {
    const base = utf8Bytes(packPrompt([msg("user", "")], "q"));
    const unitBytes = utf8Bytes(unit);
    const fill = total - base;
    const text = unit.repeat(Math.floor(fill / unitBytes)) + "a".repeat(fill % unitBytes);
    return [msg("user", text), msg("error", "x".repeat(200_000))];
  }

  it.each([
    ["ASCII", "a"],
    ["two-byte characters", "é"],
  ])("sends exactly 95,000 bytes and refuses 95,001 (%s)", async (_what, unit) => {
    for (const [total, accepted] of [[MAX_PROMPT_BYTES, true], [MAX_PROMPT_BYTES + 1, false]] as const) {
      const { api, sent } = fakeApi();
      const store = storeWith(api);
      const id = store.getState().create("ws", "/w", "claude", "plan");
      const history = conversationOf(total, unit);
      store.setState((s) => ({ sessions: s.sessions.map((c) => ({ ...c, messages: history })) }));
      const send = store.getState().send(id, "q", "build");
      if (accepted) {
        await send;
        expect(sent).toHaveLength(1);
        expect(utf8Bytes(sent[0].prompt)).toBe(MAX_PROMPT_BYTES);
        expect(sent[0].prompt).not.toContain("xxxx"); // the notice stays out
      } else {
        await expect(send).rejects.toThrow(new ChatError(CHAT_TEXTS.full));
        expect(sent).toHaveLength(0);
        expect(store.getState().sessions[0].messages).toEqual(history); // nothing recorded
        expect(store.getState().requests).toEqual({});
      }
    }
  });

  it("counts characters by their UTF-8 bytes", () => {
    expect(utf8Bytes("é".repeat(40_000))).toBe(80_000);
  });
});

describe("send", () => {
  it.each([
    ["success", async () => ({ success: true, text: "answer", error: null, cancelled: false }), "assistant", "answer"],
    ["cancelled", async () => ({ success: false, text: "", error: "Stopped.", cancelled: true }), "error", CHAT_TEXTS.stopped],
    ["error", async () => ({ success: false, text: "", error: "Claude returned no text.", cancelled: false }), "error", "Claude returned no text."],
    ["no error text", async () => ({ success: false }), "error", CHAT_TEXTS.noResponse],
    ["thrown", async () => { throw new Error("bridge down"); }, "error", CHAT_TEXTS.connection],
  ] as const)("records the outcome: %s", async (_what, answer, role, text) => {
    const { api, sent } = fakeApi(answer);
    const store = storeWith(api);
    const id = store.getState().create("ws", "/w", "grok", "plan", " xai/grok-4 ");
    await store.getState().send(id, "  What is in here?  ", "build");
    const s = store.getState().sessions[0];
    expect(sent[0]).toEqual({
      id: expect.stringMatching(/^[0-9a-f-]{36}$/), provider: "grok", folder: "/w",
      prompt: `${CHAT_PREAMBLE}\n\nUSER:\nWhat is in here?`, mode: "build", model: "xai/grok-4",
    });
    expect(s.messages.map((m) => [m.role, m.text])).toEqual([["user", "What is in here?"], [role, text]]);
    expect(s.mode).toBe("build");
    expect(s.title).toBe("What is in here?");
    expect(store.getState().requests).toEqual({});
  });

  it("sends no model for other providers, refuses a second send while one runs, and stops it by request id", async () => {
    let release: (v: unknown) => void = () => {};
    const { api, sent, cancelled } = fakeApi(() => new Promise((r) => (release = r)));
    const store = storeWith(api);
    const id = store.getState().create("ws", "/w", "claude", "plan", "xai/grok-4");
    expect(store.getState().sessions[0].model).toBeUndefined();
    const first = store.getState().send(id, "one", "plan");
    await store.getState().send(id, "two", "plan");
    expect(sent).toHaveLength(1);
    expect("model" in sent[0]).toBe(false);
    store.getState().archive(id, true);
    store.getState().remove(id);
    expect(store.getState().sessions[0].archived).toBe(false);
    await store.getState().stop(id);
    expect(cancelled).toEqual([sent[0].id]);
    release({ success: false, error: "Stopped.", cancelled: true });
    await first;
    expect(store.getState().sessions[0].messages.at(-1)?.text).toBe(CHAT_TEXTS.stopped);
  });

  it("fails without the bridge's chat commands", async () => {
    const store = storeWith(undefined);
    const id = store.getState().create("ws", "/w", "claude", "plan");
    await expect(store.getState().send(id, "q", "plan")).rejects.toThrow(CHAT_TEXTS.noBridge);
  });
});

describe("conversations", () => {
  it("refuses the 51st conversation even when most are archived", () => {
    const store = storeWith(fakeApi().api);
    for (let i = 0; i < 50; i++) {
      const id = store.getState().create("ws", "/w", "claude", "plan");
      if (i < 45) store.getState().archive(id, true);
    }
    expect(() => store.getState().create("ws", "/w", "claude", "plan")).toThrow(CHAT_TEXTS.sessionLimit);
    expect(store.getState().sessions).toHaveLength(50);
  });

  it("renames with trimmed text cut to 80 characters and ignores a blank title", () => {
    const store = storeWith();
    const id = store.getState().create("ws", "/w", "claude", "plan");
    store.getState().rename(id, "   ");
    expect(store.getState().sessions[0]).toMatchObject({ title: "New conversation", customTitle: false });
    store.getState().rename(id, ` ${"r".repeat(100)} `);
    expect(store.getState().sessions[0]).toMatchObject({ title: "r".repeat(80), customTitle: true });
  });

  it("removing or archiving the shown conversation returns to a draft", () => {
    const store = storeWith();
    const a = store.getState().create("ws", "/w", "claude", "plan");
    store.getState().archive(a, true);
    expect(store.getState().activeId).toBeNull();
    store.getState().select(a);
    store.getState().archive(a, false);
    expect(store.getState().activeId).toBe(a);
    store.getState().remove(a);
    expect(store.getState().activeId).toBeNull();
  });

  it("persists the conversations and the selection, not the running requests", async () => {
    const { api } = fakeApi(() => new Promise(() => {}));
    const store = createChatStore("quorvelle-chats-persist-test", { api: () => api });
    const id = store.getState().create("ws", "/w", "claude", "plan");
    void store.getState().send(id, "q", "plan");
    const rec = JSON.parse(localStorage.getItem("quorvelle-chats-persist-test") ?? "null");
    expect(Object.keys(rec.state)).toEqual(["sessions", "activeId"]);
    const again = createChatStore("quorvelle-chats-persist-test", { api: () => api });
    expect(again.getState().sessions[0].messages.map((m) => m.text)).toEqual(["q"]);
    expect(again.getState().activeId).toBe(id);
    expect(again.getState().requests).toEqual({});
  });
});

describe("grok model rule", () => {
  it.each([
    ["xai/grok-4", true],
    ["xai/grok-4-fast_1.2", true],
    ["xai/grok-", false],
    ["xai/grok-4 fast", false],
    ["openai/gpt-5", false],
  ])("%s -> %s", (model, ok) => {
    expect(GROK_MODEL_RULE.test(model)).toBe(ok);
  });
});
