// Saved QuorSwarm and DideVidido sessions. The frame needs only the lookup
// of a product's live session; the pages that own those products put their
// state away and bring it back through this store.
import { create } from "zustand";
import { persist } from "zustand/middleware";

export type SessionProduct = "quorswarm" | "didevidido";

export interface ProductSession {
  id: string;
  workspaceId: string;
  product: SessionProduct;
  name: string;
  snapshot: Record<string, unknown>;
  isPinned?: boolean;
}

interface ProductSessionState {
  sessions: ProductSession[];
  active: Partial<Record<SessionProduct, string>>;
}
interface ProductSessionActions {
  /**
   * Makes sure the live state of a product belongs to a session. The live
   * stores of both products arrive with their pages; until then there is no
   * live state to recover.
   */
  recoverCurrent(product: SessionProduct): void;
  activeSession(product: SessionProduct): ProductSession | undefined;
}

export const createProductSessionStore = () =>
  create<ProductSessionState & ProductSessionActions>()(
    persist(
      (_set, get) => ({
        sessions: [],
        active: {},
        recoverCurrent() {},
        activeSession(product) {
          const id = get().active[product];
          return id ? get().sessions.find((s) => s.id === id) : undefined;
        },
      }),
      {
        name: "quorvelle-product-sessions",
        version: 0,
        partialize: (s) => ({ sessions: s.sessions, active: s.active }),
      },
    ),
  );

export const useProductSessionStore = createProductSessionStore();
