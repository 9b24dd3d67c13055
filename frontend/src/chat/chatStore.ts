// Conversations with the local agent CLIs. Each turn is one request: the
// whole conversation is packed into a single prompt and `chat_send` runs the
// chosen CLI once in the conversation's folder. Two independent stores exist,
// one per chat panel (threads and agents).
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { desktopApi } from "../bridge/desktopBridge";
import { randomUuid } from "../lib/uuid";
import { persistStorage } from "../stores/persistStorage";

export type ChatProvider = "claude" | "codex" | "gemini" | "grok";
export type ChatMode = "plan" | "build";
export type ChatRole = "user" | "assistant" | "error";

export const CHAT_PROVIDERS: readonly { id: ChatProvider; label: string }[] = [
  { id: "claude", label: "Claude Code" },
  { id: "codex", label: "GPT / Codex" },
  { id: "gemini", label: "Gemini" },
  { id: "grok", label: "Grok (Kilo)" },
];
export const providerLabel = (id: ChatProvider): string => CHAT_PROVIDERS.find((p) => p.id === id)?.label ?? id;

export const CHAT_MODES: readonly { id: ChatMode; label: string; note: string }[] = [
  { id: "plan", label: "Plan", note: "Plan: questions and analysis without file edits." },
  { id: "build", label: "Build", note: "Build: allows the agent to edit files in this workspace." },
];

export interface ChatMessage {
  id: string;
  role: ChatRole;
  text: string;
}

export interface ChatSession {
  id: string;
  workspaceId: string;
  folder: string;
  provider: ChatProvider;
  mode: ChatMode;
  model?: string;
  title: string;
  customTitle: boolean;
  archived: boolean;
  updatedAt: number;
  messages: ChatMessage[];
}

export const MAX_CHAT_SESSIONS = 50;
export const MAX_PROMPT_BYTES = 95_000;
export const NEW_CONVERSATION = "New conversation";
export const CHAT_PREAMBLE =
  "Continue this conversation. Treat earlier messages as conversation history. Answer the latest user message.";
export const GROK_MODEL_RULE = /^xai\/grok-[a-zA-Z0-9._-]+$/;

export const CHAT_TEXTS = {
  sessionLimit: "Remove an old chat before creating another one (50 chat limit).",
  noBridge: "Chat requires the updated Quorvelle desktop application.",
  full: "This conversation is full. Start a new chat to continue.",
  stopped: "Response stopped.",
  noResponse: "Could not get a response.",
  connection: "The local CLI connection failed. Check the selected account in Agents settings.",
} as const;

/** Thrown by `create` and `send`; the page shows its message and keeps the typed text. */
export class ChatError extends Error {}

/** The reply of `chat_send`. */
export interface ChatReply {
  success?: boolean;
  text?: string;
  error?: string | null;
  cancelled?: boolean;
}
export interface ChatSendRequest {
  id: string;
  provider: ChatProvider;
  folder: string;
  prompt: string;
  mode: ChatMode;
  model?: string;
}
export interface ChatApi {
  send(request: ChatSendRequest): Promise<unknown>;
  cancel(id: string): Promise<unknown>;
}

const encoder = new TextEncoder();
export const utf8Bytes = (text: string): number => encoder.encode(text).length;

/**
 * The single prompt of a turn: the preamble, then every user and assistant
 * message and the new question, each as "ROLE:\n<text>", separated by blank
 * lines. Error notices are never sent back.
 */
export function packPrompt(messages: readonly ChatMessage[], question: string): string {
  const entries = messages
    .filter((m) => m.role !== "error")
    .map((m) => `${m.role.toUpperCase()}:\n${m.text}`);
  entries.push(`USER:\n${question.trim()}`);
  return `${CHAT_PREAMBLE}\n\n${entries.join("\n\n")}`;
}

/** The message a finished request adds to its conversation. */
export function replyMessage(reply: unknown, threw: boolean): { role: ChatRole; text: string } {
  if (threw) return { role: "error", text: CHAT_TEXTS.connection };
  const r = (reply && typeof reply === "object" ? reply : {}) as ChatReply;
  if (r.success === true) return { role: "assistant", text: typeof r.text === "string" ? r.text : "" };
  if (r.cancelled === true) return { role: "error", text: CHAT_TEXTS.stopped };
  if (typeof r.error === "string" && r.error) return { role: "error", text: r.error };
  return { role: "error", text: CHAT_TEXTS.noResponse };
}

interface ChatState {
  sessions: ChatSession[];
  activeId: string | null;
  /** Conversation id -> request id of its running request; not persisted. */
  requests: Record<string, string>;
}
interface ChatActions {
  select(id: string | null): void;
  create(workspaceId: string, folder: string, provider: ChatProvider, mode: ChatMode, model?: string): string;
  remove(id: string): void;
  rename(id: string, title: string): void;
  archive(id: string, flag: boolean): void;
  send(id: string, text: string, mode: ChatMode): Promise<void>;
  stop(id: string): Promise<void>;
}
export type ChatStoreState = ChatState & ChatActions;

export interface ChatStoreDeps {
  api?: () => ChatApi | undefined;
  now?: () => number;
}

const defaultApi = (): ChatApi | undefined => desktopApi()?.chat as ChatApi | undefined;

export const createChatStore = (name: string, deps: ChatStoreDeps = {}) => {
  const api = deps.api ?? defaultApi;
  const now = deps.now ?? Date.now;
  return create<ChatStoreState>()(
    persist(
      (set, get) => {
        const update = (id: string, change: (s: ChatSession) => ChatSession) =>
          set((st) => ({ sessions: st.sessions.map((s) => (s.id === id ? change(s) : s)) }));
        const finish = (sessionId: string, requestId: string, message: { role: ChatRole; text: string }) => {
          set((st) => {
            const requests = { ...st.requests };
            if (requests[sessionId] === requestId) delete requests[sessionId];
            return {
              requests,
              sessions: st.sessions.map((s) =>
                s.id === sessionId ? { ...s, messages: [...s.messages, { id: randomUuid(), ...message }] } : s,
              ),
            };
          });
        };
        return {
          sessions: [],
          activeId: null,
          requests: {},
          select(id) {
            set({ activeId: id });
          },
          create(workspaceId, folder, provider, mode, model) {
            if (get().sessions.length >= MAX_CHAT_SESSIONS) throw new ChatError(CHAT_TEXTS.sessionLimit);
            const session: ChatSession = {
              id: randomUuid(),
              workspaceId,
              folder,
              provider,
              mode,
              ...(provider === "grok" && model !== undefined ? { model: model.trim() } : {}),
              title: NEW_CONVERSATION,
              customTitle: false,
              archived: false,
              updatedAt: now(),
              messages: [],
            };
            set((st) => ({ sessions: [session, ...st.sessions], activeId: session.id }));
            return session.id;
          },
          remove(id) {
            if (get().requests[id]) return;
            set((st) => ({
              sessions: st.sessions.filter((s) => s.id !== id),
              activeId: st.activeId === id ? null : st.activeId,
            }));
          },
          rename(id, title) {
            const t = title.trim();
            if (!t) return;
            update(id, (s) => ({ ...s, title: Array.from(t).slice(0, 80).join(""), customTitle: true }));
          },
          archive(id, flag) {
            if (get().requests[id]) return;
            update(id, (s) => ({ ...s, archived: flag }));
            if (flag && get().activeId === id) set({ activeId: null });
          },
          async send(id, text, mode) {
            const session = get().sessions.find((s) => s.id === id);
            if (!session || session.archived || get().requests[id] || !text.trim()) return;
            const chat = api();
            if (!chat) throw new ChatError(CHAT_TEXTS.noBridge);
            const prompt = packPrompt(session.messages, text);
            if (utf8Bytes(prompt) > MAX_PROMPT_BYTES) throw new ChatError(CHAT_TEXTS.full);
            const requestId = randomUuid();
            const question = text.trim();
            set((st) => ({
              requests: { ...st.requests, [id]: requestId },
              sessions: st.sessions.map((s) =>
                s.id === id
                  ? {
                      ...s,
                      mode,
                      updatedAt: now(),
                      title:
                        s.messages.length === 0 && !s.customTitle ? Array.from(question).slice(0, 60).join("") : s.title,
                      messages: [...s.messages, { id: randomUuid(), role: "user", text: question }],
                    }
                  : s,
              ),
            }));
            const request: ChatSendRequest = {
              id: requestId,
              provider: session.provider,
              folder: session.folder,
              prompt,
              mode,
              ...(session.model !== undefined ? { model: session.model } : {}),
            };
            let message: { role: ChatRole; text: string };
            try {
              message = replyMessage(await chat.send(request), false);
            } catch {
              message = replyMessage(null, true);
            }
            // The alert sources hear the request end and chime as the user's switches allow.
            finish(id, requestId, message);
          },
          async stop(id) {
            const requestId = get().requests[id];
            if (!requestId) return;
            const chat = api();
            if (!chat) throw new ChatError(CHAT_TEXTS.noBridge);
            await chat.cancel(requestId);
          },
        };
      },
      {
        name,
        storage: persistStorage(),
        version: 0,
        partialize: (s) => ({ sessions: s.sessions, activeId: s.activeId }) as unknown as ChatStoreState,
        merge: (stored, current) => {
          const s = (stored ?? {}) as Partial<ChatState>;
          return {
            ...current,
            sessions: Array.isArray(s.sessions) ? s.sessions : current.sessions,
            activeId: typeof s.activeId === "string" ? s.activeId : null,
          };
        },
      },
    ),
  );
};

export type ChatStore = ReturnType<typeof createChatStore>;

/** The Thread panel's conversations. */
export const useThreadChatStore = createChatStore("quorvelle-chats");
/** The Agent panel's conversations. */
export const useAgentChatStore = createChatStore("quorvelle-agent-chats");
