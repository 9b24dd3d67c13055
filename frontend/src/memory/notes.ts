// Notes of a project's `.quormemory` folder and the link graph between them.

export interface Note {
  /** The file name. */
  name: string;
  content: string;
}

export interface ParsedNote {
  id: string;
  title: string;
  file: string;
  linkSlugs: string[];
}

export interface GraphNode {
  id: string;
  title: string;
  file: string;
  inDegree: number;
  outDegree: number;
  orphan: boolean;
}

export interface NoteGraph {
  nodes: GraphNode[];
  edges: Array<{ source: string; target: string }>;
  backlinks: Record<string, string[]>;
  outlinks: Record<string, string[]>;
}

export const EMPTY_GRAPH: NoteGraph = { nodes: [], edges: [], backlinks: {}, outlinks: {} };

const NOTE_ENDING = /\.(md|markdown)$/i;

/** Whether a file name is a note's. */
export const isNoteFile = (name: string): boolean => NOTE_ENDING.test(name);

/** Lower case, runs of other characters than a-z and 0-9 as one "-", no "-" at either end; "untitled" when empty. */
export function slugify(text: string): string {
  const slug = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug === "" ? "untitled" : slug;
}

/** The distinct link target texts of a note, in order of first appearance. */
export function linkTargets(content: string): string[] {
  const seen = new Set<string>();
  for (const m of content.matchAll(/\[\[([^\]]*?)\]\]/g)) {
    const target = m[1].split(/[|#]/, 1)[0].trim();
    if (target !== "") seen.add(target);
  }
  return [...seen];
}

export function parseNote(note: Note): ParsedNote {
  const heading = note.content.split(/\r?\n/).find((line) => /^#\s/.test(line));
  const title = heading !== undefined ? heading.slice(1).trim() : note.name.replace(NOTE_ENDING, "");
  const linkSlugs = linkTargets(note.content)
    .map(slugify)
    .filter((s) => s !== "");
  return { id: slugify(title), title, file: note.name, linkSlugs };
}

/** The link graph of the notes, in file order. */
export function buildGraph(notes: readonly Note[]): NoteGraph {
  const parsed = notes.map(parseNote);
  const nodes: GraphNode[] = [];
  const byId = new Map<string, GraphNode>();
  for (const p of parsed) {
    if (byId.has(p.id)) continue;
    const node = { id: p.id, title: p.title, file: p.file, inDegree: 0, outDegree: 0, orphan: true };
    byId.set(p.id, node);
    nodes.push(node);
  }
  // Ids first, so a file-name slug never hides a note's own id.
  const targets = new Map<string, string>();
  for (const id of byId.keys()) targets.set(id, id);
  for (const p of parsed) {
    const fileSlug = slugify(p.file.replace(NOTE_ENDING, ""));
    if (!targets.has(fileSlug)) targets.set(fileSlug, p.id);
  }
  const outlinks: Record<string, string[]> = {};
  const backlinks: Record<string, string[]> = {};
  for (const id of byId.keys()) {
    outlinks[id] = [];
    backlinks[id] = [];
  }
  const edges: NoteGraph["edges"] = [];
  const seen = new Set<string>();
  for (const p of parsed) {
    for (const slug of p.linkSlugs) {
      const target = targets.get(slug);
      if (target === undefined || target === p.id) continue;
      const key = `${p.id}\u0000${target}`;
      if (seen.has(key)) continue;
      seen.add(key);
      edges.push({ source: p.id, target });
      outlinks[p.id].push(target);
      backlinks[target].push(p.id);
    }
  }
  for (const n of nodes) {
    n.outDegree = outlinks[n.id].length;
    n.inDegree = backlinks[n.id].length;
    n.orphan = n.inDegree === 0 && n.outDegree === 0;
  }
  return { nodes, edges, backlinks, outlinks };
}

/** The starter notes written by the initialisation, in writing order. */
export const STARTER_NOTES: readonly Note[] = [
  {
    name: "welcome.md",
    content: [
      "# Welcome to QuorMemory",
      "",
      "This is your local-first knowledge hub. Notes are plain Markdown files in the",
      "`.quormemory/` folder — the first `# Heading` is the note title.",
      "",
      "Link notes with double brackets, e.g. [[Getting Started]] and [[Wikilinks]].",
    ].map((l) => l + "\n").join(""),
  },
  {
    name: "getting-started.md",
    content: [
      "# Getting Started",
      "",
      "Add Markdown notes to this folder. Reference other notes with [[wikilinks]] to",
      "build a graph. See [[Welcome to QuorMemory]] and [[Wikilinks]].",
    ].map((l) => l + "\n").join(""),
  },
  {
    name: "wikilinks.md",
    content: [
      "# Wikilinks",
      "",
      "Write `[[Note Title]]` to link to another note. Backlinks are tracked",
      "automatically and shown in the side panel. Back to [[Getting Started]].",
    ].map((l) => l + "\n").join(""),
  },
];
