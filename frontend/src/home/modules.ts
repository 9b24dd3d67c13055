// The modules of the launcher, in order: the home page's cards, the title
// bar's tiles and the voice page's heading read this one table.
import type { IconName } from "../components/Icon";
import type { ShortcutId } from "../shortcuts/shortcuts";

export type ModuleId = "space" | "swarm" | "voice" | "canvas" | "memory" | "board" | "cloud";

export interface ModuleInfo {
  id: ModuleId;
  name: string;
  icon: IconName;
  shortcut?: ShortcutId;
  stage?: "alpha" | "soon";
  available: boolean;
  description: string;
  /** The route the card opens; none for modules that are not available yet. */
  opens?: string;
}

export const MODULES: readonly ModuleInfo[] = [
  { id: "space", name: "QuorSpace", icon: "space", shortcut: "quorspace", available: true,
    description: "Split-pane terminals for your agents, with a file browser and code editor alongside.",
    opens: "/sessions/new?product=quorspace" },
  { id: "swarm", name: "QuorSwarm", icon: "swarm", shortcut: "quorswarm", available: true,
    description: "Coordinate a team of AI agents on one mission.", opens: "/sessions/new?product=quorswarm" },
  { id: "voice", name: "QuorVoice", icon: "voice", shortcut: "quorvoice", available: true,
    description: "Dictate into any app with a hotkey. Hungarian and English.", opens: "/quorvoice" },
  { id: "canvas", name: "DideVidido", icon: "canvas", shortcut: "didevidido", stage: "alpha", available: true,
    description: "Place terminals anywhere on a free-form canvas.", opens: "/sessions/new?product=didevidido" },
  { id: "memory", name: "QuorMemory", icon: "memory", shortcut: "quormemory", available: true,
    description: "Your .quormemory notes as a linked knowledge graph.", opens: "/quormemory" },
  { id: "board", name: "QuorBoard", icon: "board", shortcut: "quorboard", available: true,
    description: "Plan and track project tasks on a Kanban board.", opens: "/quorboard" },
  { id: "cloud", name: "QuorCloud", icon: "cloud", stage: "soon", available: false,
    description: "Cloud sync and a hosted MCP endpoint for your boards and agents." },
];

/** The module with this id; throws "Unknown module: <id>" for any other. */
export function moduleById(id: string): ModuleInfo {
  const m = MODULES.find((x) => x.id === id);
  if (!m) throw new Error(`Unknown module: ${id}`);
  return m;
}
