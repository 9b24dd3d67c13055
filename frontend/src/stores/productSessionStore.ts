// Saved QuorSwarm and DideVidido sessions. For each product one session at a
// time is live in the product's own store; the others are snapshots of that
// store's state, swapped in and out here.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { desktopApi } from "../bridge/desktopBridge";
import { randomUuid } from "../lib/uuid";
import { lastSegment, sameFolder, workspaceFolder } from "./folders";
import { closeTerminal, useWorkspaceStore } from "./workspaceStore";
import { persistStorage } from "./persistStorage";

export type SessionProduct = "quorswarm" | "didevidido";

export interface ProductSession {
  id: string;
  workspaceId: string;
  product: SessionProduct;
  name: string;
  snapshot: Record<string, unknown>;
  isPinned?: boolean;
}

/**
 * The live store of a product, as this store needs it. The swarm and canvas
 * stores register themselves with `registerLiveProduct` when their modules load.
 */
export interface LiveProduct {
  /** The store's whole state (fields and actions). */
  getState(): Record<string, unknown>;
  /** Replaces the given fields of the live state. */
  setState(fields: Record<string, unknown>): void;
  /** The live configuration's folder and name; null when there is none. */
  config(): { folder?: unknown; name?: unknown } | null;
  /** Starts new live state for a session (swarm: a new swarm with the name, configuration and folder). */
  start(name: string, folder: string, swarmConfig: unknown): void;
  /** Discards the live state of a removed session. */
  discard(): void;
}

const liveProducts = new Map<SessionProduct, LiveProduct>();

/** Registers a product's live store; returns the function that removes it. */
export function registerLiveProduct(product: SessionProduct, live: LiveProduct): () => void {
  liveProducts.set(product, live);
  return () => {
    if (liveProducts.get(product) === live) liveProducts.delete(product);
  };
}

/** Every non-function field of a state object. */
export function dataFields(state: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(state)) if (typeof v !== "function") out[k] = v;
  return out;
}

export const SESSION_TEXTS = {
  noWorkspace: "Create or select the working folder workspace before starting a session.",
  closing: "This session is already closing.",
  swarmRunning: "Stop this Swarm before deleting its session.",
  unavailable: "Terminal service is unavailable.",
  canvasPartial: "Some Canvas terminals could not be closed. Please retry deleting this session.",
} as const;

const EXECUTING = new Set(["launching", "running", "paused"]);

interface ProductSessionState {
  sessions: ProductSession[];
  active: Partial<Record<SessionProduct, string>>;
}
interface ProductSessionActions {
  /** Starts a new live session of the product in a workspace's folder; returns its id. */
  createSession(product: SessionProduct, workspaceId: string, name: string, folder: string, swarmConfig?: unknown): string;
  /** Makes a saved session the live one of its product. */
  activate(sessionId: string): void;
  /** Makes sure the live state of a product belongs to a session in an existing workspace. */
  recoverCurrent(product: SessionProduct): void;
  /** Removes a session; a canvas session's terminals are closed first. */
  removeSession(sessionId: string): Promise<void>;
  /** Moves pins of older data from sessions to their workspaces. */
  migratePins(): void;
  activeSession(product: SessionProduct): ProductSession | undefined;
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The swarm status inside a swarm store state, if any. */
function swarmStatus(state: Record<string, unknown>): unknown {
  return isRecord(state.swarm) ? state.swarm.status : undefined;
}

function withoutKey(map: unknown, key: string): Record<string, unknown> {
  const out = isRecord(map) ? { ...map } : {};
  delete out[key];
  return out;
}

export const createProductSessionStore = () => {
  const removing = new Set<string>();
  return create<ProductSessionState & ProductSessionActions>()(
    persist(
      (set, get) => {
        /** Writes the live state into the product's active session. */
        const putAway = (product: SessionProduct) => {
          const live = liveProducts.get(product);
          const activeId = get().active[product];
          if (!live || !activeId) return;
          const snapshot = dataFields(live.getState());
          const liveName = product === "quorswarm" ? live.config()?.name : undefined;
          set((s) => ({
            sessions: s.sessions.map((x) =>
              x.id === activeId
                ? { ...x, snapshot, ...(typeof liveName === "string" && liveName !== "" ? { name: liveName } : {}) }
                : x,
            ),
          }));
        };

        return {
          sessions: [],
          active: {},
          createSession(product, workspaceId, name, folder, swarmConfig) {
            const ws = useWorkspaceStore.getState().workspaces.find((w) => w.id === workspaceId);
            if (!ws || ws.isArchived || folder.trim() === "" || !sameFolder(folder, workspaceFolder(ws)))
              throw new Error(SESSION_TEXTS.noWorkspace);
            get().recoverCurrent(product);
            putAway(product);
            const live = liveProducts.get(product);
            live?.start(name, folder, swarmConfig);
            const session: ProductSession = {
              id: randomUuid(),
              workspaceId,
              product,
              name,
              snapshot: live ? dataFields(live.getState()) : {},
            };
            set((s) => ({ sessions: [...s.sessions, session], active: { ...s.active, [product]: session.id } }));
            useWorkspaceStore.getState().switchWorkspace(workspaceId);
            return session.id;
          },
          activate(sessionId) {
            const session = get().sessions.find((s) => s.id === sessionId);
            if (!session) return;
            useWorkspaceStore.getState().switchWorkspace(session.workspaceId);
            const { product } = session;
            if (get().active[product] === sessionId) return;
            putAway(product);
            // Read again: putting away may have rewritten the list.
            const snapshot = get().sessions.find((s) => s.id === sessionId)?.snapshot ?? {};
            liveProducts.get(product)?.setState({ ...snapshot });
            set((s) => ({ active: { ...s.active, [product]: sessionId } }));
          },
          recoverCurrent(product) {
            const live = liveProducts.get(product);
            if (!live) return;
            const config = live.config();
            const folder = config?.folder;
            if (typeof folder !== "string" || folder.trim() === "") return;
            const wsStore = useWorkspaceStore.getState();
            const activeId = get().active[product];
            const current = activeId ? get().sessions.find((s) => s.id === activeId) : undefined;
            if (current && wsStore.workspaces.some((w) => w.id === current.workspaceId)) return;
            let workspaceId = wsStore.workspaces.find((w) => sameFolder(workspaceFolder(w), folder))?.id;
            if (!workspaceId) {
              workspaceId = wsStore.createWorkspace(lastSegment(folder) || folder, 0, folder);
              if (!workspaceId) return;
            }
            const id = current?.id ?? activeId ?? randomUuid();
            const name = typeof config?.name === "string" && config.name !== "" ? config.name : "DideVidido";
            const session: ProductSession = { id, workspaceId, product, name, snapshot: dataFields(live.getState()) };
            set((s) => {
              const at = s.sessions.findIndex((x) => x.id === id);
              const sessions = at >= 0 ? s.sessions.map((x, i) => (i === at ? session : x)) : [...s.sessions, session];
              return { sessions, active: { ...s.active, [product]: id } };
            });
          },
          async removeSession(sessionId) {
            if (removing.has(sessionId)) throw new Error(SESSION_TEXTS.closing);
            const session = get().sessions.find((s) => s.id === sessionId);
            if (!session) return;
            const { product } = session;
            const live = liveProducts.get(product);
            const isActive = () => get().active[product] === sessionId;
            const stateOf = (): Record<string, unknown> =>
              isActive() && live ? live.getState() : (get().sessions.find((s) => s.id === sessionId)?.snapshot ?? {});
            if (product === "quorswarm" && EXECUTING.has(swarmStatus(stateOf()) as string))
              throw new Error(SESSION_TEXTS.swarmRunning);
            removing.add(sessionId);
            try {
              const terminals = stateOf().terminals;
              if (product === "didevidido" && Array.isArray(terminals) && terminals.length > 0) {
                const terminal = desktopApi()?.terminal;
                if (!terminal) throw new Error(SESSION_TEXTS.unavailable);
                let failed = false;
                for (const entry of terminals) {
                  const id = isRecord(entry) ? entry.id : undefined;
                  if (typeof id !== "string" || id === "") {
                    failed = true;
                    continue;
                  }
                  if (!(await closeTerminal(terminal, id))) {
                    failed = true;
                    continue;
                  }
                  const drop = (state: Record<string, unknown>) => ({
                    terminals: (Array.isArray(state.terminals) ? state.terminals : []).filter(
                      (t) => !(isRecord(t) && t.id === id),
                    ),
                    agentBindings: withoutKey(state.agentBindings, id),
                    minimizedPanes: withoutKey(state.minimizedPanes, id),
                  });
                  if (isActive() && live) live.setState(drop(live.getState()));
                  set((s) => ({
                    sessions: s.sessions.map((x) => (x.id === sessionId ? { ...x, snapshot: { ...x.snapshot, ...drop(x.snapshot) } } : x)),
                  }));
                }
                const left = stateOf().terminals;
                if (failed || (Array.isArray(left) && left.length > 0)) throw new Error(SESSION_TEXTS.canvasPartial);
              }
              const wasActive = isActive();
              if (wasActive) live?.discard();
              set((s) => {
                const active = { ...s.active };
                if (wasActive) delete active[product];
                return { sessions: s.sessions.filter((x) => x.id !== sessionId), active };
              });
            } finally {
              removing.delete(sessionId);
            }
          },
          migratePins() {
            const pinned = get().sessions.filter((s) => s.isPinned);
            if (pinned.length === 0) return;
            const wsStore = useWorkspaceStore.getState();
            const done = new Set<string>();
            for (const s of pinned) {
              if (done.has(s.workspaceId)) continue;
              done.add(s.workspaceId);
              const ws = useWorkspaceStore.getState().workspaces.find((w) => w.id === s.workspaceId);
              if (ws && !ws.isPinned) wsStore.toggleWorkspacePin(ws.id);
            }
            set((st) => ({ sessions: st.sessions.map((x) => (x.isPinned === undefined ? x : { ...x, isPinned: false })) }));
          },
          activeSession(product) {
            const id = get().active[product];
            return id ? get().sessions.find((s) => s.id === id) : undefined;
          },
        };
      },
      {
        name: "quorvelle-product-sessions",
        storage: persistStorage(),
        version: 0,
        partialize: (s) => ({ sessions: s.sessions, active: s.active }),
      },
    ),
  );
};

export const useProductSessionStore = createProductSessionStore();
