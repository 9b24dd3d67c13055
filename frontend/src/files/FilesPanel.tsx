// The "Files" panel: Files, Search and Tasks tabs, a collapse rail, a width
// dragged or stepped between 200 and 400 px, and the root's name below.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { IconButton } from "../components/Button";
import { useInteractionSettingsStore } from "../shortcuts/shortcuts";
import { FileBrowser } from "./FileBrowser";
import "./files.css";
import { FileSearch, type OpenAt } from "./FileSearch";

export const PANEL_MIN = 200;
export const PANEL_MAX = 400;
const TABS = [
  { id: "files", label: "Files" },
  { id: "search", label: "Search" },
  { id: "tasks", label: "Tasks" },
] as const;
type Tab = (typeof TABS)[number]["id"];

export interface FilesPanelProps {
  root: string;
  selectedPath?: string;
  /** Opens a file; a search hit also gives its line and asks for the keyboard focus. */
  onOpenFile(path: string, at?: OpenAt): void;
  onQuickOpen(): void;
}

export function clampWidth(w: number): number {
  return Math.max(PANEL_MIN, Math.min(PANEL_MAX, w));
}

export function FilesPanel({ root, selectedPath, onOpenFile, onQuickOpen }: FilesPanelProps) {
  const [tab, setTab] = useState<Tab>("files");
  const [collapsed, setCollapsed] = useState(false);
  const [width, setWidth] = useState(260);
  const searchInput = useRef<HTMLInputElement>(null);
  const binding = useInteractionSettingsStore((s) => s.bindings.quickOpen);
  const rootName = root.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";

  useEffect(() => {
    if (tab === "search" && !collapsed) searchInput.current?.focus();
  }, [tab, collapsed]);

  const choose = (t: Tab) => {
    setTab(t);
    setCollapsed(false);
  };

  const onTabKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const i = TABS.findIndex((t) => t.id === tab);
    const next = TABS[(i + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length].id;
    setTab(next);
    requestAnimationFrame(() => document.getElementById(`qv-files-tab-${next}`)?.focus());
  };

  const startResize = (e: React.PointerEvent) => {
    const startX = e.clientX;
    const startW = width;
    const move = (ev: PointerEvent) => setWidth(clampWidth(startW + ev.clientX - startX));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    e.preventDefault();
  };

  if (collapsed) {
    return (
      <div className="qv-files-panel qv-files-panel--collapsed">
        <IconButton icon="sidebar" label="Expand file sidebar" size="sm" onClick={() => setCollapsed(false)} />
        {TABS.map((t) => (
          <IconButton key={t.id} icon={t.id === "files" ? "folder" : t.id === "search" ? "search" : "list"} label={t.label}
            size="sm" onClick={() => choose(t.id)} />
        ))}
      </div>
    );
  }

  return (
    <div className="qv-files-panel" style={{ width }}>
      <div className="qv-files-panel__head">
        <div role="tablist" aria-label="File sidebar" className="qv-files-panel__tabs" onKeyDown={onTabKey}>
          {TABS.map((t) => (
            <button key={t.id} id={`qv-files-tab-${t.id}`} type="button" role="tab" aria-selected={tab === t.id}
              tabIndex={tab === t.id ? 0 : -1} className="qv-tabs__tab" onClick={() => setTab(t.id)}>
              {t.label}
            </button>
          ))}
        </div>
        <IconButton icon="search" label="Quick open" size="sm" binding={binding} onClick={onQuickOpen} />
        <IconButton icon="sidebar" label="Collapse file sidebar" size="sm" onClick={() => setCollapsed(true)} />
      </div>
      <div className="qv-files-panel__body" role="tabpanel">
        {/* Both tabs stay mounted so the tree and the last search survive a switch. */}
        <div hidden={tab !== "files"}><FileBrowser root={root} selectedPath={selectedPath} onOpenFile={onOpenFile} /></div>
        <div hidden={tab !== "search"}><FileSearch ref={searchInput} root={root} onOpenFile={onOpenFile} /></div>
        {tab === "tasks" && (
          <div className="qv-files-panel__tasks">
            <h3>Task Board</h3>
            <p className="qv-file-tree__note">No tasks yet</p>
          </div>
        )}
      </div>
      <footer className="qv-files-panel__footer" title={root || undefined}>{rootName || "No folder"}</footer>
      <div role="separator" aria-orientation="vertical" aria-label="Resize file sidebar" tabIndex={0}
        aria-valuemin={PANEL_MIN} aria-valuemax={PANEL_MAX} aria-valuenow={width}
        className="qv-files-panel__edge" onPointerDown={startResize}
        onKeyDown={(e) => {
          if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
            e.preventDefault();
            setWidth((w) => clampWidth(w + (e.key === "ArrowRight" ? 10 : -10)));
          }
        }} />
    </div>
  );
}
