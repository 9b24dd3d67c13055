// What the home page and the "New session" dialog need from the swarm store
// and the board store. Those stores register themselves here when their
// modules load; until then the defaults below answer (no swarm running, no
// tasks, a configuration made of the workspace's name and folder).
import { useSyncExternalStore } from "react";

export interface SwarmSummary {
  status?: string;
  name?: string;
}

export interface SwarmSource {
  /** The current swarm of the swarm store, if any. */
  current(): SwarmSummary | undefined;
  /** The back-end id of the current swarm, once launched. */
  backendId?(): string | null;
  subscribe(listener: () => void): () => void;
  /** Prepares a swarm configuration for a workspace (its `name` names the session). */
  loadProjectSwarmConfig(workspaceName: string, folder: string): Promise<{ name: string } & Record<string, unknown>>;
}

export interface BoardTask {
  status: string;
}

export interface BoardSource {
  tasks(): readonly BoardTask[];
  subscribe(listener: () => void): () => void;
}

const NO_TASKS: readonly BoardTask[] = [];

export const DEFAULT_SWARM_SOURCE: SwarmSource = {
  current: () => undefined,
  subscribe: () => () => {},
  loadProjectSwarmConfig: async (workspaceName, folder) => ({ name: workspaceName, folder }),
};

export const DEFAULT_BOARD_SOURCE: BoardSource = {
  tasks: () => NO_TASKS,
  subscribe: () => () => {},
};

let swarmSource = DEFAULT_SWARM_SOURCE;
let boardSource = DEFAULT_BOARD_SOURCE;
const changed = new Set<() => void>();
const notify = () => changed.forEach((l) => l());

/** Registers the swarm store's side; returns the function that removes it. */
export function registerSwarmSource(source: SwarmSource): () => void {
  swarmSource = source;
  notify();
  return () => {
    if (swarmSource === source) swarmSource = DEFAULT_SWARM_SOURCE;
    notify();
  };
}

export function registerBoardSource(source: BoardSource): () => void {
  boardSource = source;
  notify();
  return () => {
    if (boardSource === source) boardSource = DEFAULT_BOARD_SOURCE;
    notify();
  };
}

export const swarm = (): SwarmSource => swarmSource;
export const board = (): BoardSource => boardSource;

function subscribeTo<T extends { subscribe(l: () => void): () => void }>(get: () => T) {
  return (listener: () => void) => {
    let inner = get().subscribe(listener);
    const onSwap = () => {
      inner();
      inner = get().subscribe(listener);
      listener();
    };
    changed.add(onSwap);
    return () => {
      changed.delete(onSwap);
      inner();
    };
  };
}

const subscribeSwarm = subscribeTo(swarm);
const subscribeBoard = subscribeTo(board);

/** The current swarm (re-renders when it changes). The source must return a stable object between changes. */
export function useCurrentSwarm(): SwarmSummary | undefined {
  return useSyncExternalStore(subscribeSwarm, () => swarm().current());
}

export function useBoardTasks(): readonly BoardTask[] {
  return useSyncExternalStore(subscribeBoard, () => board().tasks());
}
