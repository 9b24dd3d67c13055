import { create } from "zustand";

export type Product = "quorspace" | "quorswarm" | "didevidido" | "settings" | "chat" | "tasks" | "landing";

interface UiState {
  currentProduct: Product;
  closeConfirmOpen: boolean;
  runningCount: number;
  /** Whether the editor holds unsaved edits (the close confirmation says so). */
  editorDirty: boolean;
  landingSidebarVisible: boolean;
}
interface UiActions {
  setCurrentProduct(p: Product): void;
  showCloseConfirm(): void;
  hideCloseConfirm(): void;
  setRunningCount(n: number): void;
  setEditorDirty(dirty: boolean): void;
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
    editorDirty: false,
    landingSidebarVisible: true,
    setCurrentProduct: (currentProduct) => set({ currentProduct }),
    showCloseConfirm: () => set({ closeConfirmOpen: true }),
    hideCloseConfirm: () => set({ closeConfirmOpen: false }),
    setRunningCount: (runningCount) => set({ runningCount }),
    setEditorDirty: (editorDirty) => set({ editorDirty }),
    incrementRunningCount: () => set((s) => ({ runningCount: s.runningCount + 1 })),
    decrementRunningCount: () => set((s) => ({ runningCount: Math.max(0, s.runningCount - 1) })),
    setLandingSidebarVisible: (landingSidebarVisible) => set({ landingSidebarVisible }),
    toggleLandingSidebar: () => set((s) => ({ landingSidebarVisible: !s.landingSidebarVisible })),
  }));

export const useUiStore = createUiStore();

