// QuorMemory: a project's `.quormemory` notes as a linked knowledge graph.
import { useEffect, useMemo, useState } from "react";
import { useNavigate } from "react-router";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";
import { EmptyState } from "../components/Badge";
import { Button, IconButton } from "../components/Button";
import { Icon } from "../components/Icon";
import { createHub, hubExists, readNotes } from "../memory/hub";
import { INITIAL_VIEW, layoutGraph, type ViewTransform } from "../memory/layout";
import { MemoryGraph, matchesQuery } from "../memory/MemoryGraph";
import { buildGraph, EMPTY_GRAPH, type NoteGraph } from "../memory/notes";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { pickedFolder } from "../stores/folders";
import "../memory/memory.css";

export const MEMORY_DIR_KEY = "quorvelle-memory-dir";

function storedFolder(): string | null {
  try {
    return window.localStorage.getItem(MEMORY_DIR_KEY) || null;
  } catch {
    return null;
  }
}

/** The folder at opening: the active workspace's, else the stored one, else none. */
function initialFolder(): string | null {
  const active = useWorkspaceStore.getState().getActiveWorkspace();
  return active?.workingDirectory || storedFolder();
}

const errorText = (err: unknown): string => (err instanceof Error ? err.message : rejectionText(err));

export default function QuorMemoryPage() {
  const navigate = useNavigate();
  const [folder, setFolder] = useState<string | null>(initialFolder);
  const [readyFor, setReadyFor] = useState<string | null>(null);

  useEffect(() => {
    if (folder === null) return;
    let current = true;
    const register = desktopApi()?.dialog?.registerDirectory;
    if (!register) {
      setReadyFor(folder);
      return;
    }
    setReadyFor(null);
    register(folder)
      .catch(() => undefined)
      .finally(() => {
        if (current) setReadyFor(folder);
      });
    return () => {
      current = false;
    };
  }, [folder]);

  const choose = async () => {
    const dialog = desktopApi()?.dialog;
    if (!dialog) return;
    let path: string;
    try {
      path = pickedFolder(await dialog.openDirectory());
    } catch (err) {
      console.error("Directory selection failed:", err);
      return;
    }
    if (!path) return;
    try {
      window.localStorage.setItem(MEMORY_DIR_KEY, path);
    } catch {
      // The choice still holds for this visit.
    }
    setFolder(path);
  };

  return (
    <div className="qv-memory-page" data-page="QuorMemoryPage">
      <header className="qv-memory-page__head">
        <Button size="sm" variant="ghost" icon="home" aria-label="Back to home" onClick={() => navigate("/")}>Home</Button>
        <span className="qv-module-tile qv-module-tile--xs" data-module="memory"><Icon name="memory" size={14} /></span>
        <h1 className="qv-memory-page__title">QuorMemory</h1>
        {folder && <span className="qv-memory-page__folder" title={folder}>{folder}</span>}
        <Button size="sm" icon="folderOpen" onClick={() => void choose()}>
          {folder ? "Change folder" : "Choose folder"}
        </Button>
      </header>
      {folder === null ? (
        <div className="qv-memory-page__empty">
          <EmptyState icon={<Icon name="memory" size={28} />} title="QuorMemory">
            Local-first knowledge graph. Choose a project folder — QuorMemory reads its <code>.quormemory/</code> Markdown
            notes and links them via <code>[[wikilinks]]</code>.
          </EmptyState>
          <Button variant="primary" icon="folderOpen" onClick={() => void choose()}>Choose folder</Button>
        </div>
      ) : readyFor !== folder ? (
        <p className="qv-memory-page__status" role="status">Loading QuorMemory…</p>
      ) : (
        <GraphView key={folder} folder={folder} />
      )}
    </div>
  );
}

function GraphView({ folder }: { folder: string }) {
  const [graph, setGraph] = useState<NoteGraph>(EMPTY_GRAPH);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [hasHub, setHasHub] = useState(false);
  const [search, setSearch] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [view, setView] = useState<ViewTransform>(INITIAL_VIEW);
  const [initializing, setInitializing] = useState(false);
  const [initError, setInitError] = useState<string | null>(null);
  const [loadCount, setLoadCount] = useState(0);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setError(null);
    void (async () => {
      let next = EMPTY_GRAPH;
      let exists = false;
      try {
        exists = await hubExists(folder);
        if (exists) next = buildGraph(await readNotes(folder));
      } catch (err) {
        if (!current) return;
        setError(errorText(err));
        next = EMPTY_GRAPH;
      }
      if (!current) return;
      setHasHub(exists);
      setGraph(next);
      setSelectedId((id) => (id !== null && next.nodes.some((n) => n.id === id) ? id : null));
      setLoading(false);
    })();
    return () => {
      current = false;
    };
  }, [folder, loadCount]);

  const reload = () => setLoadCount((c) => c + 1);
  const layout = useMemo(() => layoutGraph(graph), [graph]);
  const query = search.trim().toLowerCase();
  const matchCount = query === "" ? 0 : graph.nodes.filter((n) => matchesQuery(n.title, query)).length;
  const selected = graph.nodes.find((n) => n.id === selectedId) ?? null;

  const initialize = async () => {
    setInitializing(true);
    setInitError(null);
    try {
      await createHub(folder);
      reload();
    } catch (err) {
      setInitError(errorText(err));
    } finally {
      setInitializing(false);
    }
  };

  let body;
  if (loading) body = <p className="qv-memory-page__status" role="status">Loading .quormemory…</p>;
  else if (error !== null) body = <p className="qv-memory-page__error" role="alert">Failed to load QuorMemory: {error}</p>;
  else if (!hasHub)
    body = (
      <div className="qv-memory-page__empty">
        <EmptyState icon={<Icon name="memory" size={28} />} title="No .quormemory hub found">
          Create a <code>.quormemory/</code> folder with Markdown notes to build your knowledge graph.
        </EmptyState>
        <Button variant="primary" disabled={initializing} onClick={() => void initialize()}>
          {initializing ? "Initializing…" : "Initialize QuorMemory"}
        </Button>
        {initError !== null && <p className="qv-memory-page__error" role="alert">Could not initialize QuorMemory: {initError}</p>}
      </div>
    );
  else if (graph.nodes.length === 0)
    body = (
      <div className="qv-memory-page__empty">
        <EmptyState icon={<Icon name="memory" size={28} />} title="Your .quormemory hub is empty">
          Add a Markdown note to get started.
        </EmptyState>
      </div>
    );
  else
    body = (
      <div className="qv-memory-page__stage">
        <MemoryGraph
          graph={graph}
          layout={layout}
          query={query}
          selectedId={selectedId}
          onSelect={setSelectedId}
          view={view}
          onView={setView}
        />
        {selected && <DetailsPanel graph={graph} nodeId={selected.id} onSelect={setSelectedId} onClose={() => setSelectedId(null)} />}
      </div>
    );

  return (
    <div className="qv-memory-page__view">
      <div className="qv-memory-page__bar">
        <div role="toolbar" aria-label="QuorMemory controls" className="qv-memory-page__tools">
          <input
            type="search"
            className="qv-input"
            aria-label="Search memories by title"
            placeholder="Search…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <Button size="sm" icon="refresh" aria-label="Reload graph from disk" onClick={reload}>Reload</Button>
        </div>
        <span className="qv-memory-page__counts">
          {graph.nodes.length} notes · {graph.edges.length} links
          {query !== "" && <> · {matchCount} match{matchCount === 1 ? "" : "es"}</>}
        </span>
      </div>
      {body}
    </div>
  );
}

function DetailsPanel({ graph, nodeId, onSelect, onClose }: {
  graph: NoteGraph;
  nodeId: string;
  onSelect(id: string): void;
  onClose(): void;
}) {
  const node = graph.nodes.find((n) => n.id === nodeId)!;
  const titleOf = (id: string) => graph.nodes.find((n) => n.id === id)?.title ?? id;
  const list = (ids: string[], empty: string) =>
    ids.length === 0 ? (
      <p className="qv-memory-details__none">{empty}</p>
    ) : (
      <ul className="qv-memory-details__list">
        {ids.map((id) => (
          <li key={id}>
            <button type="button" className="qv-memory-details__link" onClick={() => onSelect(id)}>{titleOf(id)}</button>
          </li>
        ))}
      </ul>
    );
  const out = graph.outlinks[nodeId] ?? [];
  const back = graph.backlinks[nodeId] ?? [];
  return (
    <aside className="qv-memory-details" aria-label={`Details for ${node.title}`}>
      <div className="qv-memory-details__head">
        <h2>{node.title}</h2>
        <IconButton icon="close" label="Close details panel" tooltip="Close" onClick={onClose} />
      </div>
      <p className="qv-memory-details__file">
        {node.file}
        {node.orphan && <span className="qv-badge qv-memory-details__orphan">Orphan</span>}
      </p>
      <h3>Links ({out.length})</h3>
      {list(out, "No outgoing links.")}
      <h3>Backlinks ({back.length})</h3>
      {list(back, "No backlinks.")}
    </aside>
  );
}
