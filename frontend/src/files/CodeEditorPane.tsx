// The "Editor" panel: tabs over one EditorView, one EditorState per tab,
// save with Mod+S (asking before overwriting a file changed on disk), revert,
// and the disk watch that reloads an unmodified file or shows a notice.
import { EditorView } from "@codemirror/view";
import type { EditorState } from "@codemirror/state";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button, IconButton } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { applyHeldKeys, createEditorState } from "./codemirror";
import "./files.css";
import {
  desktopDisk, detectIndent, fileNameOf, isBinaryText, languageFor, saveDoc, scrollToReveal, selectionAfterClose, startDiskWatch,
  type Disk, type DocDisk,
} from "./editorModel";
import { dropHeldKeys, handKeysTo } from "./keyHold";

export const EDITOR_TEXTS = {
  changed: "File changed on disk. You have unsaved changes.",
  readOnly: "This file is not UTF-8 text; it is open read-only so saving cannot change its bytes.",
  overwrite: "The file changed on disk since it was opened. Overwrite it with your version?",
} as const;

interface Tab {
  path: string;
  filename: string;
  language: string;
  readOnly: boolean;
}

interface Doc {
  state: EditorState;
  disk: DocDisk;
}

type Ask = { title: string; confirm: string; resolve(ok: boolean): void };

export interface EditorRequest {
  path: string;
  seq: number;
  line?: number;
  /** The column (from 1) on `line`, such as where a search hit's match starts. */
  column?: number;
  focus?: boolean;
}

/** What to do once an opened file shows: move the cursor to a line, take the focus. */
type Arrival = { path: string; line?: number; column?: number; focus?: boolean };

export interface CodeEditorPaneProps {
  /**
   * The file the page selected; opened whenever the request changes (`seq` counts the choices),
   * with the cursor on `line` and `column` (from 1) when the request names them, such as a search
   * hit's match, and the keyboard focus in the editor when it asks for it (a file chosen to be
   * worked on at once). Keys held meanwhile (see `holdKeys`) are handed to the editor with the focus.
   */
  request: EditorRequest | null;
  /** Asks the page to close the editor (the last tab closed, or the pane's close button). */
  onCloseRequest(): void;
  /** Tells the page whether any tab holds unsaved edits. */
  onDirtyChange?(dirty: boolean): void;
  disk?: Disk;
}

export function CodeEditorPane({ request, onCloseRequest, onDirtyChange, disk = desktopDisk }: CodeEditorPaneProps) {
  const host = useRef<HTMLDivElement>(null);
  const strip = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  // Where the focus goes back to after a question: the editor's text.
  const textFocus = useRef<HTMLElement | null>(null);
  const docs = useRef(new Map<string, Doc>());
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [selected, setSelected] = useState("");
  const selectedRef = useRef("");
  const [modified, setModified] = useState<Record<string, boolean>>({});
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<{ text: string; retry?: string } | null>(null);
  const [notice, setNotice] = useState(false);
  const [saving, setSaving] = useState(false);
  const [cursor, setCursor] = useState({ line: 1, col: 1 });
  const [ask, setAsk] = useState<Ask | null>(null);
  const saveRef = useRef<() => void>(() => undefined);
  // Set when a file is shown; done after the next render, once the view is visible and measured.
  const arrival = useRef<Arrival | null>(null);
  const [, setArrivals] = useState(0);
  selectedRef.current = selected;

  const confirm = (title: string, confirmLabel: string) =>
    new Promise<boolean>((resolve) => setAsk({ title, confirm: confirmLabel, resolve }));

  const refreshModified = useCallback(() => {
    const p = selectedRef.current;
    const d = docs.current.get(p);
    if (!d || !view.current) return;
    const m = view.current.state.doc.toString() !== d.disk.saved;
    setModified((old) => (old[p] === m ? old : { ...old, [p]: m }));
  }, []);

  const shared = useRef(EditorView.updateListener.of((u) => {
    if (u.docChanged) refreshModified();
    if (u.selectionSet || u.docChanged) {
      const head = u.state.selection.main.head;
      const line = u.state.doc.lineAt(head);
      setCursor({ line: line.number, col: head - line.from + 1 });
    }
  }));

  useEffect(() => {
    if (!host.current) return;
    const v = new EditorView({ parent: host.current });
    view.current = v;
    textFocus.current = v.contentDOM;
    return () => {
      v.destroy();
      view.current = null;
      textFocus.current = null;
    };
  }, []);

  useEffect(() => {
    onDirtyChange?.(Object.values(modified).some(Boolean));
  }, [modified, onDirtyChange]);
  // Edits go with the editor: once it is gone, nothing unsaved is left.
  const dirtyChange = useRef(onDirtyChange);
  dirtyChange.current = onDirtyChange;
  useEffect(() => () => dirtyChange.current?.(false), []);

  const stateFor = (p: string, text: string, readOnly: boolean) =>
    createEditorState({
      text, indent: detectIndent(text), grammar: languageFor(fileNameOf(p)).grammar, readOnly,
      onSave: () => saveRef.current(), shared: shared.current,
    });

  /** Shows the tab's document in the view, keeping the one shown before. */
  const show = (p: string) => {
    const v = view.current;
    const cur = docs.current.get(selectedRef.current);
    if (v && cur) cur.state = v.state;
    const next = docs.current.get(p);
    if (v && next) v.setState(next.state);
    selectedRef.current = p;
    setSelected(p);
    setNotice(false);
    if (v) {
      const head = v.state.selection.main.head;
      const line = v.state.doc.lineAt(head);
      setCursor({ line: line.number, col: head - line.from + 1 });
    }
  };

  /** Puts the cursor on a line and column (from 1) of the shown text (both clamped) and scrolls it to the middle. */
  const goTo = (line: number, column = 1) => {
    const v = view.current;
    if (!v) return;
    const l = v.state.doc.line(Math.min(Math.max(1, Math.floor(line)), v.state.doc.lines));
    const at = l.from + Math.min(Math.max(0, Math.floor(column) - 1), l.length);
    v.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: "center" }) });
  };

  /** After the file shows: the line, then the focus, when the request asked for them. */
  const arrive = (a: Arrival) => {
    arrival.current = a;
    // A render even when the file was already the one shown.
    setArrivals((n) => n + 1);
  };
  // After every render: the view is visible only once the render that shows the tab is in the page.
  useEffect(() => {
    const a = arrival.current;
    const v = view.current;
    if (!a || !v || a.path !== selectedRef.current || !host.current || host.current.hidden) return;
    const place = () => {
      if (a.line !== undefined) goTo(a.line, a.column);
    };
    if (!a.focus || v.state.readOnly) {
      arrival.current = null;
      // Nothing can be typed into a file open read-only: keys held for it have nowhere to go.
      if (a.focus) {
        dropHeldKeys();
        v.focus();
      }
      place();
      return;
    }
    // In one step: the focus (first, so the cursor's move reaches the page's selection at once), the
    // cursor, then the keys typed since the file was chosen, in order, before any key typed next.
    // While the text cannot take the focus (its panel is still hidden) the keys stay held, and the
    // next render tries again.
    if (handKeysTo(v.contentDOM, (keys) => applyHeldKeys(v, keys), { focus: () => v.focus(), ready: place })) {
      arrival.current = null;
    }
  });

  /** Replaces the shown text (a reload); the undo history keeps the step. */
  const replaceText = (p: string, text: string) => {
    const d = docs.current.get(p);
    if (!d) return;
    if (selectedRef.current === p && view.current) {
      const v = view.current;
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
      d.state = v.state;
    } else {
      d.state = d.state.update({ changes: { from: 0, to: d.state.doc.length, insert: text } }).state;
    }
    setModified((old) => ({ ...old, [p]: false }));
  };

  const open = useCallback(async (p: string, at: Omit<Arrival, "path"> = {}) => {
    if (p === "") return;
    setError(null);
    arrival.current = null;
    if (docs.current.has(p)) {
      show(p);
      arrive({ path: p, ...at });
      return;
    }
    // Keys held for a file that cannot be shown have nowhere to go.
    const fail = (e: { text: string; retry?: string }) => {
      if (at.focus) dropHeldKeys();
      setError(e);
    };
    setLoading(true);
    try {
      const [read, stat] = await Promise.all([disk.read(p), disk.stat(p)]);
      if ("error" in read) {
        fail({ text: read.error || "Failed to read file", retry: p });
        return;
      }
      const readOnly = isBinaryText(read.content);
      const mtime = stat?.mtime ?? Date.now();
      docs.current.set(p, {
        state: stateFor(p, read.content, readOnly),
        disk: { path: p, saved: read.content, seenMtime: mtime, baseMtime: mtime, baseSize: stat?.size ?? -1 },
      });
      setTabs((ts) => [...ts, { path: p, filename: fileNameOf(p), language: languageFor(fileNameOf(p)).name, readOnly }]);
      show(p);
      arrive({ path: p, ...at });
    } catch (err) {
      fail({ text: String(err instanceof Error ? err.message : err), retry: p });
    } finally {
      setLoading(false);
    }
  }, [disk]);

  useEffect(() => {
    if (request) void open(request.path, { line: request.line, column: request.column, focus: request.focus });
  }, [request, open]);

  const save = async () => {
    const p = selectedRef.current;
    const d = docs.current.get(p);
    const tab = tabs.find((t) => t.path === p);
    if (!d || !view.current || saving || !tab || tab.readOnly) return;
    const text = view.current.state.doc.toString();
    if (text === d.disk.saved) return;
    setSaving(true);
    try {
      const out = await saveDoc(d.disk, text, disk, () => confirm(EDITOR_TEXTS.overwrite, "Overwrite"));
      if (typeof out === "object") setError({ text: out.error || "Failed to save file" });
      else if (out === "saved") {
        setNotice(false);
        refreshModified();
      }
    } catch (err) {
      setError({ text: String(err instanceof Error ? err.message : err) });
    } finally {
      setSaving(false);
    }
  };
  saveRef.current = () => void save();

  const revert = () => {
    const d = docs.current.get(selectedRef.current);
    if (d) replaceText(selectedRef.current, d.disk.saved);
  };

  const reloadFromDisk = async () => {
    const p = selectedRef.current;
    const d = docs.current.get(p);
    if (!d) return;
    try {
      const [read, stat] = await Promise.all([disk.read(p), disk.stat(p)]);
      if ("error" in read) {
        setError({ text: read.error || "Failed to read file", retry: p });
        return;
      }
      d.disk.saved = read.content;
      const mtime = stat?.mtime ?? Date.now();
      d.disk.seenMtime = Math.max(d.disk.seenMtime, mtime);
      d.disk.baseMtime = mtime;
      d.disk.baseSize = stat?.size ?? -1;
      replaceText(p, read.content);
      setNotice(false);
    } catch (err) {
      setError({ text: String(err instanceof Error ? err.message : err) });
    }
  };

  // The selected tab is watched; a change made meanwhile is found by its time.
  useEffect(() => {
    if (selected === "") return;
    return startDiskWatch({
      disk,
      doc: () => docs.current.get(selected)?.disk,
      isModified: () => !!view.current && view.current.state.doc.toString() !== docs.current.get(selected)?.disk.saved,
      reload: (text) => replaceText(selected, text),
      notify: () => setNotice(true),
    });
  }, [selected, disk]);

  const closeTab = async (p: string) => {
    if (modified[p] && !(await confirm(`Discard unsaved changes to ${fileNameOf(p)}?`, "Discard"))) return;
    const index = tabs.findIndex((t) => t.path === p);
    const rest = tabs.filter((t) => t.path !== p);
    docs.current.delete(p);
    setModified((old) => {
      const { [p]: _dropped, ...keep } = old;
      void _dropped;
      return keep;
    });
    setTabs(rest);
    if (rest.length === 0) {
      selectedRef.current = "";
      setSelected("");
      view.current?.setState(stateFor("", "", true));
      onCloseRequest();
      return;
    }
    if (p === selectedRef.current) {
      const next = rest[selectionAfterClose(index, tabs.length)];
      selectedRef.current = "";
      show(next.path);
    }
  };

  /** Puts every tab back to its saved text, with a fresh undo history: discarded edits cannot come back. */
  const discardEdits = () => {
    const v = view.current;
    for (const [p, d] of docs.current) {
      const shown = p === selectedRef.current && v !== null;
      if ((shown ? v.state : d.state).doc.toString() === d.disk.saved) continue;
      d.state = stateFor(p, d.disk.saved, false);
      if (shown) v.setState(d.state);
    }
    setModified({});
    setNotice(false);
  };

  const closePane = async () => {
    if (Object.values(modified).some(Boolean)) {
      if (!(await confirm("Close the editor and discard unsaved changes?", "Discard"))) return;
      discardEdits();
    }
    onCloseRequest();
  };

  /** Scrolls the tab strip so the selected tab shows whole. */
  const revealSelected = useCallback(() => {
    const el = strip.current;
    const tab = el?.querySelector<HTMLElement>(".qv-editor__tab[data-selected]");
    if (!el || !tab || el.clientWidth === 0) return;
    const box = tab.getBoundingClientRect();
    const start = box.left - el.getBoundingClientRect().left - el.clientLeft + el.scrollLeft;
    const to = scrollToReveal(el.scrollLeft, el.clientWidth, start, box.width);
    if (to !== el.scrollLeft) el.scrollLeft = to;
  }, []);
  // On every change of the selection or of the tabs, and when the strip gets another width (the
  // panel shown again, the window resized).
  useLayoutEffect(revealSelected, [selected, tabs, revealSelected]);
  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => revealSelected());
    ro.observe(el);
    return () => ro.disconnect();
  }, [revealSelected]);

  const current = tabs.find((t) => t.path === selected);
  const isModified = !!modified[selected];

  return (
    <div className="qv-editor" aria-label="Code editor">
      <div className="qv-editor__tabbar">
        <div ref={strip} className="qv-editor__tabs" role="tablist" aria-label="Open files">
          {tabs.map((t) => (
            <div key={t.path} className="qv-editor__tab" data-selected={t.path === selected || undefined}>
              <button type="button" role="tab" aria-selected={t.path === selected} title={t.path}
                aria-label={`${t.filename}${modified[t.path] ? " (modified)" : ""}`} onClick={() => show(t.path)}>
                <span className="qv-editor__tabname">{t.filename}</span>
                {modified[t.path] && <span className="qv-editor__dot" aria-hidden="true">●</span>}
              </button>
              <IconButton icon="close" label={`Close ${t.filename}`} size="sm" showTooltip={false} onClick={() => void closeTab(t.path)} />
            </div>
          ))}
        </div>
        <IconButton icon="close" label="Close editor pane" size="sm" className="qv-editor__close-pane" onClick={() => void closePane()} />
      </div>
      {current && (
        <div className="qv-editor__toolbar">
          <span className="qv-editor__lang">{current.language}</span>
          {current.readOnly && <span className="qv-editor__ro">Read-only</span>}
          {isModified && <span className="qv-editor__modified">Modified</span>}
          {isModified && <Button variant="ghost" size="sm" onClick={revert}>Revert</Button>}
          <Button variant="secondary" size="sm" disabled={!isModified || saving || current.readOnly} onClick={() => void save()}>
            {saving ? "Saving..." : "Save"}
          </Button>
        </div>
      )}
      {current?.readOnly && <p className="qv-editor__notice" role="status">{EDITOR_TEXTS.readOnly}</p>}
      {notice && (
        <div className="qv-editor__notice" role="alert">
          {EDITOR_TEXTS.changed}
          <Button variant="secondary" size="sm" onClick={() => void reloadFromDisk()}>Reload from disk</Button>
          <Button variant="ghost" size="sm" onClick={() => setNotice(false)}>Dismiss</Button>
        </div>
      )}
      <div className="qv-editor__body">
        <div ref={host} className="qv-editor__view" hidden={!current} />
        {!current && !loading && !error && (
          <div className="qv-editor__empty">
            <p>Select a file to edit</p>
            <p className="qv-file-tree__note">Open one from Files or with Quick open.</p>
          </div>
        )}
        {loading && <div className="qv-editor__overlay">Loading...</div>}
        {error && (
          <div className="qv-editor__overlay" role="alert">
            <p>{error.text}</p>
            {error.retry !== undefined && <Button size="sm" onClick={() => void open(error.retry!)}>Retry</Button>}
            {error.retry === undefined && <Button size="sm" variant="ghost" onClick={() => setError(null)}>Dismiss</Button>}
          </div>
        )}
      </div>
      {current && (
        <div className="qv-editor__status">
          <span className="qv-editor__path">{current.path}</span>
          <span>Ln {cursor.line}</span>
          <span>Col {cursor.col}</span>
          <span>UTF-8</span>
        </div>
      )}
      <Dialog open={ask !== null} role="alertdialog" title={ask?.title ?? ""} returnFocus={textFocus}
        onClose={() => {
          ask?.resolve(false);
          setAsk(null);
        }}
        footer={(
          <>
            <Button size="sm" onClick={() => {
              ask?.resolve(false);
              setAsk(null);
            }}>Cancel</Button>
            <Button size="sm" variant="danger" onClick={() => {
              ask?.resolve(true);
              setAsk(null);
            }}>{ask?.confirm}</Button>
          </>
        )} />
    </div>
  );
}
