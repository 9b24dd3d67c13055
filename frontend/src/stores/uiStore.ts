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

