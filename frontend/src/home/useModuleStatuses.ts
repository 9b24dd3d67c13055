// The live status line of every module card, recomputed from the stores.
import { useEffect, useState } from "react";
import { desktopApi, voiceApi } from "../bridge/desktopBridge";
import { useProductSessionStore } from "../stores/productSessionStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { liveBackendSwarms, type BackendSwarm } from "../swarm/backendSwarms";
import type { ModuleId } from "./modules";
import { swarm as swarmSource, useBoardTasks, useCurrentSwarm } from "../stores/sources";
import { boardStatus, canvasStatus, memoryStatus, spaceStatus, swarmStatus, voiceStatus, type ModuleStatus } from "./status";
import { readUnavailable } from "../voice/voiceModel";

export const MEMORY_DIR_KEY = "quorvelle-memory-dir";
const NOTE = /\.(md|markdown)$/i;
const MAX_STATS = 200;

function storedMemoryFolder(): string {
  try {
    return window.localStorage.getItem(MEMORY_DIR_KEY) ?? "";
  } catch {
    return "";
  }
}

const record = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

/** Counts the notes of `<folder>/.quormemory` and finds the newest change; undefined on any failure. */
export async function readMemorySummary(folder: string): Promise<{ count: number; newest?: number } | undefined> {
  const api = desktopApi();
  if (!api || !folder) return undefined;
  try {
    await api.dialog.registerDirectory(folder);
    const listing = record(await api.file.list(`${folder.replace(/\/+$/, "")}/.quormemory`));
    if (listing.success === false || !Array.isArray(listing.entries)) return undefined;
    const notes = listing.entries.map(record).filter((e) => e.isDirectory !== true && typeof e.name === "string" && NOTE.test(e.name));
    if (notes.length === 0) return { count: 0 };
    if (notes.length > MAX_STATS) return { count: notes.length };
    const times = await Promise.all(notes.map(async (e) => {
      const path = typeof e.path === "string" ? e.path : `${folder}/.quormemory/${String(e.name)}`;
      const stat = record(record(await api.file.stat(path)).stat);
      return typeof stat.mtime === "number" ? stat.mtime : undefined;
    }));
    const known = times.filter((t): t is number => t !== undefined);
    return { count: notes.length, newest: known.length > 0 ? Math.max(...known) : undefined };
  } catch {
    return undefined;
  }
}

export function useModuleStatuses(): Partial<Record<ModuleId, ModuleStatus>> {
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const activeFolder = useWorkspaceStore((s) => s.workspaces.find((w) => w.id === s.activeWorkspaceId)?.workingDirectory ?? "");
  const sessions = useProductSessionStore((s) => s.sessions);
  const activeCanvas = useProductSessionStore((s) => s.active.didevidido);
  const swarm = useCurrentSwarm();
  const tasks = useBoardTasks();
  const [voice, setVoice] = useState<ModuleStatus | undefined>();
  const [memory, setMemory] = useState<ModuleStatus | undefined>();
  const [running, setRunning] = useState<ReadonlyArray<BackendSwarm>>([]);

  // Asked again whenever the current swarm changes (launched, stopped, ended).
  useEffect(() => {
    let live = true;
    void liveBackendSwarms().then((list) => live && setRunning(list ?? []));
    return () => {
      live = false;
    };
  }, [swarm]);

  useEffect(() => {
    let live = true;
    if (!desktopApi()) return;
    Promise.all([voiceApi.getSettings(), voiceApi.getStatus().catch(() => null)]).then(
      ([s, status]) => live && setVoice(voiceStatus(s, readUnavailable(status))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    const folder = activeFolder || storedMemoryFolder();
    setMemory(undefined);
    void readMemorySummary(folder).then((summary) => {
      if (live && summary) setMemory(memoryStatus(summary.count, summary.newest, Date.now()));
    });
    return () => {
      live = false;
    };
  }, [activeFolder]);

  // The back-end swarms the sessions know: the current one and the saved ones'. Any other was started by an agent.
  const known = new Set<unknown>([swarmSource().backendId?.(), ...sessions.map((s) => s.snapshot?.swarmSessionId)]);
  return {
    space: spaceStatus(workspaces),
    swarm: swarmStatus(
      running.filter((s) => known.has(s.id)), sessions.filter((s) => s.product === "quorswarm"), running.filter((s) => !known.has(s.id))),
    canvas: canvasStatus(sessions.filter((s) => s.product === "didevidido"), activeCanvas),
    voice,
    memory,
    board: boardStatus(tasks),
  };
}
