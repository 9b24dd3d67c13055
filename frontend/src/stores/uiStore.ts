import { create } from "zustand";

export type Product = "quorspace" | "quorswarm" | "didevidido" | "settings" | "chat" | "tasks" | "landing";

interface UiState {
  currentProduct: Product;
  closeConfirmOpen: boolean;
  runningCount: number;
  /** How many of `runningCount` are terminals agents created through MCP, which no workspace shows. */
  agentTerminalCount: number;
  /** Whether the editor holds unsaved edits (the close confirmation says so). */
  editorDirty: boolean;
  landingSidebarVisible: boolean;
  /** Set once the user confirmed closing the window: what ends from then on ends with the program. */
  closing: boolean;
  /** Changes still waiting for the keyring's answer (what the user calls each), which a close waits for. */
  keyringChanges: string[];
  /** Their keyring entries, in the same order (empty when not known). */
  keyringEntries: string[];
  /** How long a confirmed close waits for them, in seconds. */
  keyringWaitSeconds: number;
  /** Set while a confirmed close waits for the keyring. */
  closeWaitingForKeyring: boolean;
}
interface UiActions {
  setCurrentProduct(p: Product): void;
  showCloseConfirm(): void;
  hideCloseConfirm(): void;
  setRunningCount(n: number, agentTerminals?: number): void;
  setEditorDirty(dirty: boolean): void;
  incrementRunningCount(): void;
  decrementRunningCount(): void;
  setLandingSidebarVisible(v: boolean): void;
  toggleLandingSidebar(): void;
  setClosing(closing: boolean): void;
  setKeyringChanges(changes: string[], seconds: number, entries?: string[]): void;
  setCloseWaitingForKeyring(waiting: boolean): void;
}

export const createUiStore = () =>
  create<UiState & UiActions>()((set) => ({
    currentProduct: "landing",
    closeConfirmOpen: false,
    runningCount: 0,
    agentTerminalCount: 0,
    editorDirty: false,
    landingSidebarVisible: true,
    closing: false,
    keyringChanges: [],
    keyringEntries: [],
    keyringWaitSeconds: 0,
    closeWaitingForKeyring: false,
    setCurrentProduct: (currentProduct) => set({ currentProduct }),
    showCloseConfirm: () => set({ closeConfirmOpen: true }),
    hideCloseConfirm: () => set({ closeConfirmOpen: false }),
    setRunningCount: (runningCount, agentTerminalCount = 0) => set({ runningCount, agentTerminalCount }),
    setEditorDirty: (editorDirty) => set({ editorDirty }),
    incrementRunningCount: () => set((s) => ({ runningCount: s.runningCount + 1 })),
    decrementRunningCount: () => set((s) => ({ runningCount: Math.max(0, s.runningCount - 1) })),
    setLandingSidebarVisible: (landingSidebarVisible) => set({ landingSidebarVisible }),
    toggleLandingSidebar: () => set((s) => ({ landingSidebarVisible: !s.landingSidebarVisible })),
    setClosing: (closing) => set({ closing }),
    setKeyringChanges: (keyringChanges, keyringWaitSeconds, keyringEntries = []) =>
      set({ keyringChanges, keyringWaitSeconds, keyringEntries }),
    setCloseWaitingForKeyring: (closeWaitingForKeyring) => set({ closeWaitingForKeyring }),
  }));

export const useUiStore = createUiStore();

