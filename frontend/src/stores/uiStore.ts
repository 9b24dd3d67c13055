import { create } from "zustand";

export type Product = "quorspace" | "quorswarm" | "didevidido" | "settings" | "chat" | "tasks" | "landing";

interface UiState {
  currentProduct: Product;
  closeConfirmOpen: boolean;
  runningCount: number;
  landingSidebarVisible: boolean;
}
interface UiActions {
  setCurrentProduct(p: Product): void;
  showCloseConfirm(): void;
  hideCloseConfirm(): void;
  setRunningCount(n: number): void;
  incrementRunningCount(): void;
  decrementRunningCount(): void;
  setLandingSidebarVisible(v: boolean): void;
  toggleLandingSidebar(): void;
}

export const createUiStore = () =>
  create<UiState & UiActions>()((set) => ({
    currentProduct: "landing",
    closeConfirmOpen: false,
    runningCount: 0,
    landingSidebarVisible: true,
    setCurrentProduct: (currentProduct) => set({ currentProduct }),
    showCloseConfirm: () => set({ closeConfirmOpen: true }),
    hideCloseConfirm: () => set({ closeConfirmOpen: false }),
    setRunningCount: (runningCount) => set({ runningCount }),
    incrementRunningCount: () => set((s) => ({ runningCount: s.runningCount + 1 })),
    decrementRunningCount: () => set((s) => ({ runningCount: Math.max(0, s.runningCount - 1) })),
    setLandingSidebarVisible: (landingSidebarVisible) => set({ landingSidebarVisible }),
    toggleLandingSidebar: () => set((s) => ({ landingSidebarVisible: !s.landingSidebarVisible })),
  }));

export const useUiStore = createUiStore();

/** The product a path belongs to (first matching rule wins). */
export function productForPath(path: string): Product {
  const under = (p: string) => path === p || path.startsWith(p + "/");
  if (path.startsWith("/workspace") || path.startsWith("/quorspace")) return "quorspace";
  if (under("/quorswarm") || under("/swarm")) return "quorswarm";
  if (under("/didevidido") || under("/canvas")) return "didevidido";
  if (under("/settings") || under("/agents")) return "settings";
  if (path.startsWith("/chat") || path === "/agent") return "chat";
  if (under("/tasks") || under("/quorboard")) return "tasks";
  return "landing";
}
