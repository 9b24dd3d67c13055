// The lazily loaded tree of the workspace folder, with its filter, keys,
// hover details, drag-out and the context menu of file operations.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { desktopApi, invoke } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import {
  filterTree, formatSize, joinPath, listFolder, loadChildren, nameProblem, parentOf, renameSelection, updateNode,
  visibleRows, type Lister, type TreeNode,
} from "./fileTree";

export interface FileBrowserProps {
  root: string;
  selectedPath?: string;
  onOpenFile(path: string): void;
  /** Folder lister; the file commands unless a test gives another. */
  list?: Lister;
}

type NameBox =
  | { mode: "file" | "folder"; dir: string; value: string; error: string }
  | { mode: "rename"; dir: string; node: TreeNode; value: string; error: string };

const NAME_BOX_TITLES = { file: "New File", folder: "New Folder", rename: "Rename" } as const;

function statTooltip(size: number, mtime: number): string {
  const date = new Date(mtime).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
  return `${formatSize(size)} · ${date}`;
}

export function FileBrowser({ root, selectedPath, onOpenFile, list = listFolder }: FileBrowserProps) {
  const [nodes, setNodes] = useState<TreeNode[] | null>(null);
  const [current, setCurrent] = useState<string>("");
  const [filter, setFilter] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number; node: TreeNode } | null>(null);
  const [nameBox, setNameBox] = useState<NameBox | null>(null);
  const [toDelete, setToDelete] = useState<TreeNode | null>(null);
  const [tips, setTips] = useState<Record<string, string>>({});
  const tree = useRef<HTMLDivElement>(null);
  const nameInput = useRef<HTMLInputElement>(null);
  const committing = useRef(false);

  useEffect(() => {
    let live = true;
    setNodes(null);
    setFilter("");
    void loadChildren(root, list).then((kids) => {
      if (!live) return;
      setNodes(kids);
      setCurrent(kids[0]?.path ?? "");
    });
    return () => {
      live = false;
    };
  }, [root, list]);

  const shown = nodes ? filterTree(nodes, filter) : [];
  const rows = visibleRows(shown);

  /** Lists a folder again: the root reloads, another folder is shown expanded with fresh children. */
  const reread = useCallback(async (dir: string) => {
    const kids = await loadChildren(dir, list);
    if (dir === root) setNodes(kids);
    else setNodes((ns) => (ns ? updateNode(ns, dir, (n) => ({ ...n, expanded: true, children: kids })) : ns));
  }, [list, root]);

  const toggle = async (node: TreeNode) => {
    if (node.expanded) {
      setNodes((ns) => (ns ? updateNode(ns, node.path, (n) => ({ ...n, expanded: false })) : ns));
      return;
    }
    await reread(node.path);
  };

  const activate = (node: TreeNode) => {
    setCurrent(node.path);
    if (node.isDirectory) void toggle(node);
    else onOpenFile(node.path);
  };

  const focusRow = (path: string) => {
    setCurrent(path);
    requestAnimationFrame(() =>
      Array.from(tree.current?.querySelectorAll<HTMLElement>("[data-path]") ?? []).find((el) => el.dataset.path === path)?.focus());
  };

  const onTreeKey = (e: KeyboardEvent) => {
    const i = rows.findIndex((r) => r.node.path === current);
    if (i < 0 || rows.length === 0) return;
    const { node, parent } = rows[i];
    const move = (j: number) => focusRow(rows[Math.max(0, Math.min(rows.length - 1, j))].node.path);
    switch (e.key) {
      case "ArrowDown": move(i + 1); break;
      case "ArrowUp": move(i - 1); break;
      case "Home": move(0); break;
      case "End": move(rows.length - 1); break;
      case "ArrowRight":
        if (!node.isDirectory) return;
        if (!node.expanded) void toggle(node);
        else if (node.children && node.children.length > 0) move(i + 1);
        break;
      case "ArrowLeft":
        if (node.isDirectory && node.expanded) void toggle(node);
        else if (parent) focusRow(parent);
        break;
      case "Enter": activate(node); break;
      default: return;
    }
    e.preventDefault();
  };

  const hover = async (node: TreeNode) => {
    if (node.isDirectory || tips[node.path]) return;
    try {
      const r = await desktopApi()?.file.stat(node.path);
      if (r?.success === true && r.stat)
        setTips((t) => ({ ...t, [node.path]: statTooltip(Number(r.stat.size), Number(r.stat.mtime)) }));
    } catch {
      // No details then.
    }
  };

  // Any click or key outside the menu closes it.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: globalThis.KeyboardEvent) => {
      const inMenu = (e.target as Element | null)?.closest?.(".qv-context-menu");
      if (inMenu && (e.key === "Enter" || e.key === " " || e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Tab")) {
        if (e.key.startsWith("Arrow")) {
          e.preventDefault();
          const items = Array.from(document.querySelectorAll<HTMLElement>(".qv-context-menu [role=menuitem]"));
          const at = items.indexOf(document.activeElement as HTMLElement);
          items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
        }
        return;
      }
      close();
    };
    document.addEventListener("click", close);
    document.addEventListener("contextmenu", close, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("click", close);
      document.removeEventListener("contextmenu", close, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [menu]);

  useLayoutEffect(() => {
    if (!nameBox) return;
    const input = nameInput.current;
    if (!input || document.activeElement === input) return;
    input.focus();
    if (nameBox.mode === "rename") input.setSelectionRange(...renameSelection(nameBox.node.name));
  }, [nameBox]);

  const openNameBox = async (mode: "file" | "folder", node: TreeNode) => {
    const dir = node.isDirectory ? node.path : parentOf(node.path);
    if (node.isDirectory && dir !== root) await reread(dir);
    setNameBox({ mode, dir, value: "", error: "" });
  };

  const commitName = async () => {
    if (!nameBox || committing.current) return;
    const name = nameBox.value.trim();
    if (name === "" || (nameBox.mode === "rename" && name === nameBox.node.name)) {
      setNameBox(null);
      return;
    }
    committing.current = true;
    try {
      // The folder is listed unfiltered, so a hidden or skipped entry is never replaced either.
      const existing = (await list(nameBox.dir)).map((e) => e.name);
      const problem = nameProblem(name, existing);
      if (problem) {
        setNameBox({ ...nameBox, error: problem });
        return;
      }
      const target = joinPath(nameBox.dir, name);
      const api = desktopApi();
      let ok = false;
      try {
        const box = nameBox;
        const r = box.mode === "rename" ? await api?.file.rename(box.node.path, target)
          : box.mode === "file" ? await api?.file.write(target, "")
          : await api?.file.mkdir(target);
        ok = r?.success === true;
      } catch {
        ok = false;
      }
      setNameBox(null);
      if (!ok) return;
      await reread(nameBox.dir);
      if (nameBox.mode === "file") onOpenFile(target);
    } finally {
      committing.current = false;
    }
  };

  const confirmDelete = async () => {
    const node = toDelete;
    setToDelete(null);
    if (!node) return;
    try {
      const r = await desktopApi()?.file.delete(node.path);
      if (r?.success === true) await reread(parentOf(node.path));
    } catch {
      // The tree stays as it was.
    }
  };

  const copy = (text: string) => {
    void navigator.clipboard?.writeText(text).catch(() => undefined);
  };

  const menuItems = (node: TreeNode): Array<{ label: string; run(): void; danger?: boolean } | "sep"> => [
    { label: "New File", run: () => void openNameBox("file", node) },
    { label: "New Folder", run: () => void openNameBox("folder", node) },
    "sep",
    { label: "Rename", run: () => setNameBox({ mode: "rename", dir: parentOf(node.path), node, value: node.name, error: "" }) },
    { label: "Delete", run: () => setToDelete(node), danger: true },
    "sep",
    { label: "Copy Path", run: () => copy(node.path) },
    { label: "Copy Name", run: () => copy(node.name) },
    {
      label: "Reveal in Explorer",
      run: () => void invoke("project_reveal", { path: node.isDirectory ? node.path : parentOf(node.path) }).catch(() => undefined),
    },
  ];

  const onContextMenu = (e: MouseEvent, node: TreeNode) => {
    e.preventDefault();
    e.stopPropagation();
    setCurrent(node.path);
    const { clientX: x, clientY: y } = e;
    // Opened after the document's own contextmenu listener has closed any other menu.
    setTimeout(() => setMenu({ x, y, node }), 0);
  };

  return (
    <div className="qv-file-browser">
      <input className="qv-file-browser__filter" type="search" placeholder="Filter files…" aria-label="Filter files"
        value={filter} onChange={(e) => setFilter(e.target.value)} />
      {nameBox && (
        <div className="qv-file-browser__namebox">
          <input ref={nameInput} aria-label={NAME_BOX_TITLES[nameBox.mode]} placeholder={NAME_BOX_TITLES[nameBox.mode]}
            value={nameBox.value} aria-invalid={nameBox.error !== "" || undefined}
            onChange={(e) => setNameBox({ ...nameBox, value: e.target.value, error: "" })}
            onBlur={() => void commitName()}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void commitName();
              } else if (e.key === "Escape") {
                e.preventDefault();
                setNameBox(null);
              }
            }} />
          {nameBox.error && <p className="qv-alert-line" role="alert">{nameBox.error}</p>}
        </div>
      )}
      <div ref={tree} className="qv-file-tree" role="tree" aria-label="Files" onKeyDown={onTreeKey}>
        {nodes === null && <p className="qv-file-tree__note">Loading…</p>}
        {nodes !== null && nodes.length === 0 && <p className="qv-file-tree__note">Empty folder</p>}
        {nodes !== null && nodes.length > 0 && rows.length === 0 && filter !== "" && (
          <p className="qv-file-tree__note">No matches for "{filter}"</p>
        )}
        {rows.map(({ node, depth }) => (
          <div key={node.path} role="treeitem" data-path={node.path} tabIndex={node.path === current ? 0 : -1}
            aria-level={depth + 1} aria-expanded={node.isDirectory ? node.expanded : undefined}
            aria-selected={node.path === selectedPath}
            className="qv-file-tree__row" style={{ paddingLeft: 8 + depth * 12 }}
            title={node.isDirectory ? undefined : tips[node.path]}
            draggable={!node.isDirectory}
            onDragStart={(e) => {
              e.dataTransfer.setData("text/plain", node.path);
              e.dataTransfer.setData("application/x-file-path", node.path);
              e.dataTransfer.effectAllowed = "copy";
            }}
            onMouseEnter={() => void hover(node)}
            onClick={() => activate(node)}
            onFocus={() => setCurrent(node.path)}
            onContextMenu={(e) => onContextMenu(e, node)}>
            <Icon name={node.isDirectory ? "folder" : "file"} size={14} />
            <span className="qv-file-tree__name">{node.name}</span>
          </div>
        ))}
      </div>
      {menu && (
        <div className="qv-context-menu" role="menu" aria-label={`Actions for ${menu.node.name}`}
          style={{ left: menu.x, top: menu.y }}>
          {menuItems(menu.node).map((item, i) =>
            item === "sep" ? <div key={`sep${i}`} role="separator" className="qv-context-menu__sep" /> : (
              <button key={item.label} type="button" role="menuitem" autoFocus={i === 0}
                className={`qv-context-menu__item${item.danger ? " qv-context-menu__item--danger" : ""}`}
                onClick={() => {
                  setMenu(null);
                  item.run();
                }}>
                {item.label}
              </button>
            ))}
        </div>
      )}
      <Dialog open={toDelete !== null} onClose={() => setToDelete(null)} role="alertdialog"
        title={toDelete ? `Delete ${toDelete.name}${toDelete.isDirectory ? " and all its contents" : ""}?` : ""}
        footer={(
          <>
            <Button variant="secondary" size="sm" onClick={() => setToDelete(null)}>Cancel</Button>
            <Button variant="danger" size="sm" onClick={() => void confirmDelete()}>Delete</Button>
          </>
        )} />
    </div>
  );
}
