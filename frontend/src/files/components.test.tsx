import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { CodeEditorPane, EDITOR_TEXTS, type EditorRequest } from "./CodeEditorPane";
import { FileBrowser } from "./FileBrowser";
import { FileSearch } from "./FileSearch";
import { FilesPanel } from "./FilesPanel";
import { QuickOpenDialog, resetQuickOpenIndex } from "./QuickOpenDialog";
import { dropHeldKeys, holdingKeys } from "./keyHold";

/** The file commands over a folder held in memory, answering as the back end does. */
function memoryFs(shell: FakeShell, files: Record<string, string>, dirs: string[] = []) {
  const fs = new Map<string, { content: string; mtime: number } | "dir">();
  let clock = 1000;
  fs.set("/r", "dir");
  for (const d of dirs) fs.set(d, "dir");
  for (const [p, c] of Object.entries(files)) fs.set(p, { content: c, mtime: clock });
  const fail = (error: string) => ({ success: false, error });
  const name = (p: string) => p.slice(p.lastIndexOf("/") + 1);
  shell
    .on("file_list", ({ dirPath }: Record<string, unknown>) => {
      if (fs.get(dirPath as string) !== "dir") return fail("ENOENT: no such directory");
      const prefix = `${dirPath as string}/`;
      const entries = [...fs].filter(([p]) => p.startsWith(prefix) && !p.slice(prefix.length).includes("/"))
        .map(([p, v]) => ({ name: name(p), isDirectory: v === "dir", isFile: v !== "dir", path: p }));
      return { success: true, entries };
    })
    .on("file_read", ({ filePath }: Record<string, unknown>) => {
      const f = fs.get(filePath as string);
      return f && f !== "dir" ? { success: true, content: f.content } : fail("ENOENT: no such file");
    })
    .on("file_stat", ({ filePath }: Record<string, unknown>) => {
      const f = fs.get(filePath as string);
      if (!f) return fail("ENOENT");
      const dir = f === "dir";
      return { success: true, stat: { isFile: !dir, isDirectory: dir, size: dir ? 0 : new TextEncoder().encode(f.content).length, mtime: dir ? 0 : f.mtime } };
    })
    .on("file_write", ({ filePath, content }: Record<string, unknown>) => {
      fs.set(filePath as string, { content: content as string, mtime: (clock += 10) });
      return { success: true };
    })
    .on("file_mkdir", ({ dirPath }: Record<string, unknown>) => {
      fs.set(dirPath as string, "dir");
      return { success: true };
    })
    .on("file_rename", ({ oldPath, newPath }: Record<string, unknown>) => {
      const v = fs.get(oldPath as string);
      if (!v) return fail("ENOENT");
      fs.delete(oldPath as string);
      fs.set(newPath as string, v);
      return { success: true };
    })
    .on("file_delete", ({ filePath }: Record<string, unknown>) => {
      for (const p of [...fs.keys()]) if (p === filePath || p.startsWith(`${filePath as string}/`)) fs.delete(p);
      return { success: true };
    });
  const outside = (p: string, content: string) => fs.set(p, { content, mtime: (clock += 10) });
  const read = (p: string) => {
    const f = fs.get(p);
    return f && f !== "dir" ? f.content : undefined;
  };
  return { fs, outside, read };
}

// jsdom measures no text; the editor only needs the calls to exist.
Range.prototype.getClientRects = () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect = () => new DOMRect();

const rowNames = () => screen.queryAllByRole("treeitem").map((r) => r.textContent);

describe("FileBrowser", () => {
  it("lists folders first, skips build noise, and filters the loaded tree", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/b.ts": "", "/r/a.md": "", "/r/src/x.ts": "", "/r/node_modules/m.js": "" }, ["/r/src", "/r/node_modules"]);
    render(<FileBrowser root="/r" onOpenFile={() => undefined} />);
    await waitFor(() => expect(rowNames()).toEqual(["src", "a.md", "b.ts"]));
    await userEvent.type(screen.getByLabelText("Filter files"), "zz");
    expect(screen.getByText('No matches for "zz"')).toBeTruthy();
  });

  it("moves with the keys, opens folders lazily and files on Enter", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/src/x.ts": "", "/r/z.txt": "" }, ["/r/src"]);
    const open = vi.fn();
    render(<FileBrowser root="/r" onOpenFile={open} />);
    await waitFor(() => expect(rowNames()).toEqual(["src", "z.txt"]));
    expect(shell.callsOf("file_list")).toEqual([{ dirPath: "/r" }]);
    const first = screen.getAllByRole("treeitem")[0];
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowRight" });
    await waitFor(() => expect(rowNames()).toEqual(["src", "x.ts", "z.txt"]));
    fireEvent.keyDown(first, { key: "ArrowRight" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("x.ts"));
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    expect(open).toHaveBeenCalledWith("/r/src/x.ts");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("src"));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("z.txt"));
  });

  it("refuses a new file name that exists, and creates and opens a fresh one", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/notes.txt": "keep me" });
    const open = vi.fn();
    render(<FileBrowser root="/r" onOpenFile={open} />);
    await waitFor(() => expect(rowNames()).toEqual(["notes.txt"]));
    fireEvent.contextMenu(screen.getAllByRole("treeitem")[0]);
    await userEvent.click(await screen.findByRole("menuitem", { name: "New File" }));
    const box = await screen.findByLabelText("New File");
    await userEvent.type(box, "notes.txt{Enter}");
    expect((await screen.findByRole("alert")).textContent).toContain("already exists");
    expect(disk.read("/r/notes.txt")).toBe("keep me");
    expect(shell.callsOf("file_write")).toEqual([]);
    await userEvent.clear(box);
    await userEvent.type(box, "..{Enter}");
    expect((await screen.findByRole("alert")).textContent).toContain("cannot be");
    await userEvent.clear(box);
    await userEvent.type(box, "fresh.ts{Enter}");
    await waitFor(() => expect(rowNames()).toEqual(["fresh.ts", "notes.txt"]));
    expect(open).toHaveBeenCalledWith("/r/fresh.ts");
  });

  it("renames with the stem preselected and deletes after asking", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/notes.txt": "a", "/r/other.txt": "b" });
    render(<FileBrowser root="/r" onOpenFile={() => undefined} />);
    await waitFor(() => expect(rowNames()).toEqual(["notes.txt", "other.txt"]));
    fireEvent.contextMenu(screen.getAllByRole("treeitem")[0]);
    await userEvent.click(await screen.findByRole("menuitem", { name: "Rename" }));
    const box = (await screen.findByLabelText("Rename")) as HTMLInputElement;
    expect([box.selectionStart, box.selectionEnd]).toEqual([0, 5]);
    // Typing replaces the stem only: "other" + ".txt" names the existing file.
    await userEvent.keyboard("other{Enter}");
    expect((await screen.findByRole("alert")).textContent).toContain("already exists");
    expect(disk.read("/r/other.txt")).toBe("b");
    await userEvent.clear(box);
    await userEvent.type(box, "renamed.txt{Enter}");
    await waitFor(() => expect(rowNames()).toEqual(["other.txt", "renamed.txt"]));
    expect(disk.read("/r/renamed.txt")).toBe("a");

    fireEvent.contextMenu(screen.getAllByRole("treeitem")[0]);
    await userEvent.click(await screen.findByRole("menuitem", { name: "Delete" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Delete other.txt?");
    await userEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(rowNames()).toEqual(["renamed.txt"]));
  });

  it("shows an empty folder when the root cannot be listed", async () => {
    const shell = installFakeShell();
    shell.on("file_list", { success: false, error: "EACCES" });
    render(<FileBrowser root="/r" onOpenFile={() => undefined} />);
    expect(await screen.findByText("Empty folder")).toBeTruthy();
  });
});

/** The editor in a page that hides it on a close request (`closeHides`, as the workspace page does) or drops its file. */
function EditorHarness({ initial, onDirty, closeHides }: { initial: string; onDirty?: (dirty: boolean) => void; closeHides?: boolean }) {
  const [request, setRequest] = useState<{ path: string; seq: number } | null>({ path: initial, seq: 1 });
  const [hidden, setHidden] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setHidden((h) => !h)}>toggle</button>
      <button type="button" onClick={() => setRequest((r) => ({ path: "/r/b.ts", seq: (r?.seq ?? 0) + 1 }))}>open b</button>
      <section hidden={hidden}><CodeEditorPane request={request} onDirtyChange={onDirty}
        onCloseRequest={() => (closeHides ? setHidden(true) : setRequest(null))} /></section>
    </>
  );
}

describe("CodeEditorPane", () => {
  it("opens, edits, saves with Mod+S and keeps its tabs while hidden; reports unsaved edits until saved or gone", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/a.ts": "const a = 1;\n", "/r/b.ts": "b" });
    const dirty: boolean[] = [];
    const { unmount } = render(<EditorHarness initial="/r/a.ts" onDirty={(d) => dirty.push(d)} />);
    await screen.findByRole("tab", { name: "a.ts" });
    expect(screen.getByText("TypeScript")).toBeTruthy();
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    await waitFor(() => expect(content.textContent).toContain("const a = 1;"));
    // A keyword carries the class the theme colours.
    expect(document.querySelector(".tok-keyword")?.textContent).toBe("const");

    const { EditorView } = await import("@codemirror/view");
    const view = EditorView.findFromDOM(content)!;
    act(() => view.dispatch({ changes: { from: 0, insert: "// edited\n" } }));
    await screen.findByRole("tab", { name: "a.ts (modified)" });
    await userEvent.click(screen.getByRole("button", { name: "toggle" }));
    await userEvent.click(screen.getByRole("button", { name: "toggle" }));
    expect(screen.getByRole("tab", { name: "a.ts (modified)" })).toBeTruthy();

    expect(dirty.at(-1)).toBe(true);

    fireEvent.keyDown(content, { key: "s", ctrlKey: true });
    await waitFor(() => expect(disk.read("/r/a.ts")).toBe("// edited\nconst a = 1;\n"));
    await screen.findByRole("tab", { name: "a.ts" });
    expect(dirty.at(-1)).toBe(false);
    // Edits still unsaved when the editor goes away are gone with it: nothing is left to ask about.
    act(() => view.dispatch({ changes: { from: 0, insert: "x" } }));
    await screen.findByRole("tab", { name: "a.ts (modified)" });
    expect(dirty.at(-1)).toBe(true);
    unmount();
    expect(dirty.at(-1)).toBe(false);
  });

  it("\"Close editor pane\" then Discard drops the edits of every tab and clears the unsaved flag; Cancel keeps them", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/a.ts": "const a = 1;\n", "/r/b.ts": "b" });
    const dirty: boolean[] = [];
    render(<EditorHarness initial="/r/a.ts" onDirty={(d) => dirty.push(d)} closeHides />);
    await screen.findByRole("tab", { name: "a.ts" });
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    const { EditorView } = await import("@codemirror/view");
    const view = EditorView.findFromDOM(content)!;
    act(() => view.dispatch({ changes: { from: 0, insert: "// edited a\n" } }));
    await userEvent.click(screen.getByRole("button", { name: "open b" }));
    await screen.findByRole("tab", { name: "b.ts", selected: true });
    act(() => view.dispatch({ changes: { from: 0, insert: "edited " } }));
    await screen.findByRole("tab", { name: "b.ts (modified)" });

    await userEvent.click(screen.getByRole("button", { name: "Close editor pane" }));
    await userEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("tab", { name: "a.ts (modified)" })).toBeTruthy();
    expect(dirty.at(-1)).toBe(true);

    await userEvent.click(screen.getByRole("button", { name: "Close editor pane" }));
    await userEvent.click(await screen.findByRole("button", { name: "Discard" }));
    await waitFor(() => expect(dirty.at(-1)).toBe(false));
    // Shown again: the tabs are there, with the saved texts.
    await userEvent.click(screen.getByRole("button", { name: "toggle" }));
    expect(screen.getByRole("tab", { name: "a.ts" })).toBeTruthy();
    expect(screen.getByRole("tab", { name: "b.ts" })).toBeTruthy();
    expect(content.textContent).toBe("b");
    await userEvent.click(screen.getByRole("tab", { name: "a.ts" }));
    expect(content.textContent).toBe("const a = 1;");
    // The discarded edit is not in the undo history either.
    fireEvent.keyDown(content, { key: "z", ctrlKey: true });
    expect(content.textContent).toBe("const a = 1;");
    expect(screen.getByRole("tab", { name: "a.ts" })).toBeTruthy();
  });

  it("asks before overwriting a file changed on disk since it was opened", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/a.ts": "mine" });
    render(<EditorHarness initial="/r/a.ts" />);
    await screen.findByRole("tab", { name: "a.ts" });
    const view = (await import("@codemirror/view")).EditorView.findFromDOM(document.querySelector(".cm-content") as HTMLElement)!;
    act(() => view.dispatch({ changes: { from: 4, insert: "!" } }));
    disk.outside("/r/a.ts", "theirs");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    const ask = await screen.findByRole("alertdialog");
    expect(ask.textContent).toContain(EDITOR_TEXTS.overwrite);
    await userEvent.click(within(ask).getByRole("button", { name: "Cancel" }));
    expect(disk.read("/r/a.ts")).toBe("theirs");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    await userEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Overwrite" }));
    await waitFor(() => expect(disk.read("/r/a.ts")).toBe("mine!"));
  });

  it("gives the focus back to the text after Cancel in a question, so Mod+S then saves", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/a.ts": "mine", "/r/b.ts": "b" });
    render(<EditorHarness initial="/r/a.ts" />);
    await screen.findByRole("tab", { name: "a.ts" });
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    const view = (await import("@codemirror/view")).EditorView.findFromDOM(content)!;
    act(() => view.dispatch({ changes: { from: 4, insert: "!" } }));
    for (const [button, question] of [["Close a.ts", "Discard unsaved changes to a.ts?"], ["Close editor pane", "Close the editor and discard unsaved changes?"]]) {
      await userEvent.click(screen.getByRole("button", { name: button }));
      const ask = await screen.findByRole("alertdialog");
      expect(ask.textContent).toContain(question);
      await userEvent.click(within(ask).getByRole("button", { name: "Cancel" }));
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
      expect(document.activeElement).toBe(content);
    }
    await userEvent.keyboard("{Control>}s{/Control}");
    await waitFor(() => expect(disk.read("/r/a.ts")).toBe("mine!"));
    // Discard still closes the tab, whose text the editor can no longer give the focus to.
    await userEvent.click(screen.getByRole("button", { name: "open b" }));
    await screen.findByRole("tab", { name: "b.ts", selected: true });
    act(() => view.dispatch({ changes: { from: 0, insert: "x" } }));
    await userEvent.click(screen.getByRole("button", { name: "Close b.ts" }));
    await userEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(screen.queryByRole("tab", { name: /b\.ts/ })).toBeNull());
    expect(disk.read("/r/b.ts")).toBe("b");
  });

  it("reloads an unmodified file from disk, and under edits shows the notice until Reload from disk", async () => {
    const shell = installFakeShell();
    const disk = memoryFs(shell, { "/r/a.ts": "one" });
    render(<EditorHarness initial="/r/a.ts" />);
    await screen.findByRole("tab", { name: "a.ts" });
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    disk.outside("/r/a.ts", "two");
    await waitFor(() => expect(content.textContent).toBe("two"));
    expect(screen.queryByText(EDITOR_TEXTS.changed)).toBeNull();

    const view = (await import("@codemirror/view")).EditorView.findFromDOM(content)!;
    act(() => view.dispatch({ changes: { from: 3, insert: "!" } }));
    disk.outside("/r/a.ts", "three");
    expect(await screen.findByText(EDITOR_TEXTS.changed)).toBeTruthy();
    expect(content.textContent).toBe("two!");
    await userEvent.click(screen.getByRole("button", { name: "Revert" }));
    expect(content.textContent).toBe("two");
    await userEvent.click(screen.getByRole("button", { name: "Reload from disk" }));
    await waitFor(() => expect(content.textContent).toBe("three"));
    expect(screen.queryByText(EDITOR_TEXTS.changed)).toBeNull();
    await screen.findByRole("tab", { name: "a.ts" });
  });

  it("opens a file with NUL or undecodable bytes read-only", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/a.ts": "PK\u0000\u0003\uFFFD" });
    render(<EditorHarness initial="/r/a.ts" />);
    expect(await screen.findByText(EDITOR_TEXTS.readOnly)).toBeTruthy();
    expect(document.querySelector(".cm-content")?.getAttribute("contenteditable")).toBe("false");
  });

  it("shows the read error with Retry", async () => {
    const shell = installFakeShell();
    memoryFs(shell, {});
    render(<EditorHarness initial="/r/none.ts" />);
    expect((await screen.findByRole("alert")).textContent).toContain("ENOENT: no such file");
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });
});

describe("QuickOpenDialog", () => {
  it("ranks by the fuzzy score, skips folders on Enter and stores the file as recent", async () => {
    resetQuickOpenIndex();
    const shell = installFakeShell();
    memoryFs(shell, { "/r/openPage.ts": "", "/r/my_page.ts": "", "/r/page.ts": "", "/r/pages/x.ts": "" }, ["/r/pages"]);
    const saved: unknown[] = [];
    shell.on("storage_load", null).on("storage_save", ({ data }: Record<string, unknown>) => {
      saved.push(data);
      return { success: true };
    });
    const open = vi.fn();
    const close = vi.fn();
    render(<QuickOpenDialog root="/r" onOpenFile={open} onClose={close} />);
    expect(await screen.findByText("Type to search files...")).toBeTruthy();
    await userEvent.type(screen.getByLabelText("File search"), "pag");
    await waitFor(() => expect(screen.queryAllByRole("option").length).toBe(4));
    const names = screen.getAllByRole("option").map((o) => o.querySelector(".qv-quick-open__name")!.textContent);
    // The folder "pages" (59) outscores page.ts (57) by its shorter name.
    expect(names).toEqual(["pages", "page.ts", "my_page.ts", "openPage.ts"]);
    expect(screen.getAllByRole("option")[1].querySelectorAll("mark").length).toBe(3);
    fireEvent.keyDown(screen.getByLabelText("File search"), { key: "Enter" });
    expect(open).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText("File search"), { key: "ArrowDown" });
    fireEvent.keyDown(screen.getByLabelText("File search"), { key: "Enter" });
    expect(open).toHaveBeenCalledWith("/r/page.ts");
    expect(close).toHaveBeenCalled();
    await waitFor(() => expect(saved).toEqual([[{ name: "page.ts", path: "/r/page.ts", isDirectory: false }]]));
  });
  it("lists the typed name first among 400 matching names, wherever the folder lists it, and Enter opens it", async () => {
    resetQuickOpenIndex();
    const shell = installFakeShell();
    // Listed last: 100 and more names match before it.
    const files = Object.fromEntries(Array.from({ length: 400 }, (_, i) => [`/r/many/hk${400 - i}q.txt`, `line ${400 - i}\n`]));
    memoryFs(shell, files, ["/r/many"]);
    shell.on("storage_load", null).on("storage_save", { success: true });
    const open = vi.fn();
    render(<QuickOpenDialog root="/r" onOpenFile={open} onClose={() => undefined} />);
    const input = screen.getByLabelText("File search");
    const names = () => screen.queryAllByRole("option").map((o) => o.querySelector(".qv-quick-open__name")!.textContent);
    fireEvent.change(input, { target: { value: "hk2q" } });
    await waitFor(() => expect(names()[0]).toBe("hk2q.txt"));
    fireEvent.change(input, { target: { value: "hk2q.txt" } });
    // The rows of "hk2q.txt": its first row has every typed character marked.
    await waitFor(() => expect(screen.getAllByRole("option")[0].querySelectorAll("mark")).toHaveLength(8));
    expect(names()[0]).toBe("hk2q.txt");
    expect(names()).toHaveLength(50);
    expect(screen.getByRole("status").textContent).toBe("50 files found");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(open).toHaveBeenCalledWith("/r/many/hk2q.txt");
  });

  it("gives the focus back on Escape, and Enter typed before the rows come opens that query's best file", async () => {
    resetQuickOpenIndex();
    const shell = installFakeShell();
    memoryFs(shell, { "/r/main.py": "", "/r/readme.md": "" });
    shell.on("storage_load", [{ name: "readme.md", path: "/r/readme.md", isDirectory: false }]).on("storage_save", { success: true });
    const user = userEvent.setup();
    const before = document.createElement("textarea");
    document.body.appendChild(before);
    before.focus();
    const open = vi.fn();
    let shown = true;
    const close = vi.fn(() => (shown = false));
    const view = render(<QuickOpenDialog root="/r" onOpenFile={open} onClose={close} />);
    await screen.findByText("Recent Files");
    expect(document.activeElement).toBe(screen.getByLabelText("File search"));
    await user.keyboard("{Escape}");
    await waitFor(() => expect(shown).toBe(false));
    view.unmount();
    expect(document.activeElement).toBe(before);

    // The recent file is listed while "mainpy" waits for its rows: Enter is for "mainpy".
    render(<QuickOpenDialog root="/r" onOpenFile={open} onClose={close} />);
    await screen.findByText("Recent Files");
    await user.keyboard("mainpy{Enter}");
    expect(open).not.toHaveBeenCalled();
    await waitFor(() => expect(open).toHaveBeenCalledWith("/r/main.py"));
    expect(open).toHaveBeenCalledTimes(1);
    before.remove();
  });

  it("keeps the keys typed after an Enter that finds nothing in the field, as if it had not been pressed", async () => {
    resetQuickOpenIndex();
    const shell = installFakeShell();
    memoryFs(shell, { "/r/main.py": "" });
    shell.on("storage_load", null).on("storage_save", { success: true });
    const user = userEvent.setup();
    const open = vi.fn();
    render(<QuickOpenDialog root="/r" onOpenFile={open} onClose={() => undefined} />);
    const input = screen.getByLabelText<HTMLInputElement>("File search");
    await waitFor(() => expect(document.activeElement).toBe(input));
    await user.keyboard("zz{Enter}q{Backspace}yy");
    // Meanwhile the keys wait: the query is still the one the Enter was for.
    expect(input.value).toBe("zz");
    await waitFor(() => expect(input.value).toBe("zzyy"));
    expect(document.activeElement).toBe(input);
    expect(await screen.findByText("No files found")).toBeTruthy();
    await user.keyboard("{Backspace}{Backspace}{Backspace}{Backspace}main{Enter}");
    await waitFor(() => expect(open).toHaveBeenCalledWith("/r/main.py"));
    expect(open).toHaveBeenCalledTimes(1);
    // The keys after this Enter wait for the editor, which is not here.
    expect(holdingKeys()).toBe(true);
    dropHeldKeys();
  });
});

describe("FileSearch", () => {
  it("shows only the latest query's results, finds nothing for an invalid pattern, and clears on Escape", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/a.ts": "alpha\nbeta (x)\n", "/r/b.md": "beta\n", "/r/c.png": "beta", "/r/d.txt": "gamma\n" });
    const open = vi.fn();
    render(<FileSearch root="/r" onOpenFile={open} />);
    expect(screen.getByText("Type to search file contents")).toBeTruthy();
    const input = screen.getByLabelText("Search in files");
    // "al" is replaced before its debounce ends: only "beta" runs.
    await userEvent.type(input, "al");
    await userEvent.clear(input);
    await userEvent.type(input, "beta");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("2 results in 2 files"));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["a.ts:2beta (x)", "b.md:1beta"]);
    // Three files read, the results in two of them.
    expect(shell.callsOf("file_read").map((a) => a.filePath)).toEqual(["/r/a.ts", "/r/b.md", "/r/d.txt"]);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(open).toHaveBeenCalledWith("/r/b.md", { line: 1, column: 1, focus: true });

    await userEvent.click(screen.getByRole("button", { name: "Use regular expression" }));
    expect(input.getAttribute("placeholder")).toBe("Regex pattern...");
    await userEvent.clear(input);
    await userEvent.type(input, "(");
    expect(await screen.findByText("No matches found")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Escape" });
    expect((input as HTMLInputElement).value).toBe("");
    expect(await screen.findByText("Type to search file contents")).toBeTruthy();
  });
});

describe("a search hit in the editor", () => {
  function SearchAndEditor() {
    // Wired as the workspace page wires the files panel to the editor.
    const [request, setRequest] = useState<EditorRequest | null>(null);
    return (
      <>
        <FilesPanel root="/r" onQuickOpen={() => undefined}
          onOpenFile={(path, at) => setRequest((r) => ({ path, seq: (r?.seq ?? 0) + 1, ...at }))} />
        <CodeEditorPane request={request} onCloseRequest={() => setRequest(null)} />
      </>
    );
  }

  it("opens the file at the hit's line with the keys in the editor, also when it is already open, and indents new lines as the file does", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/app.py": "import os\n\n\ndef main():\n    return os.getcwd()\n\n\ndef other():\n    pass\n" });
    render(<SearchAndEditor />);
    await userEvent.click(screen.getByRole("tab", { name: "Search" }));
    await userEvent.type(screen.getByLabelText("Search in files"), "def ");
    await waitFor(() => expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "app.py:4def main():", "app.py:8def other():",
    ]));
    await userEvent.click(screen.getAllByRole("option")[0]);
    await screen.findByRole("tab", { name: "app.py" });
    await waitFor(() => expect(screen.getByText("Ln 4")).toBeTruthy());
    const { EditorView } = await import("@codemirror/view");
    const { insertNewlineAndIndent } = await import("@codemirror/commands");
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    const view = EditorView.findFromDOM(content)!;
    await waitFor(() => expect(document.activeElement).toBe(content));
    // The second hit, chosen with the keys, is in the open tab: the cursor moves to it and the
    // keys follow it into the editor.
    const input = screen.getByLabelText("Search in files");
    input.focus();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(screen.getByText("Ln 8")).toBeTruthy());
    await waitFor(() => expect(document.activeElement).toBe(content));

    act(() => {
      view.dispatch({ selection: { anchor: view.state.doc.line(4).to } });
      insertNewlineAndIndent(view);
    });
    expect(view.state.doc.line(5).text).toBe("    ");
  });

  it("takes the keys typed after the press on a hit into its file, also when the window delivers them before the press or its release; a press released elsewhere gives them to the query", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/notes.txt": "one\n  the needle line\n" });
    render(<SearchAndEditor />);
    await userEvent.click(screen.getByRole("tab", { name: "Search" }));
    const input = screen.getByLabelText<HTMLInputElement>("Search in files");
    await userEvent.type(input, "needle");
    const hit = await screen.findByRole("option");
    // The window can deliver a key typed right after a click before the button's release: it is the file's.
    fireEvent.mouseDown(hit);
    fireEvent.keyDown(document.activeElement!, { key: "q", code: "KeyQ" });
    fireEvent.mouseUp(hit);
    fireEvent.click(hit);
    await screen.findByRole("tab", { name: "notes.txt" });
    const content = document.querySelector<HTMLElement>(".cm-content")!;
    const { EditorView } = await import("@codemirror/view");
    await waitFor(() => expect(EditorView.findFromDOM(content)!.state.doc.line(2).text).toBe("  the qneedle line"));
    expect(document.activeElement).toBe(content);

    // A press that waited behind a pointer motion comes after the key typed once it was made: the key went
    // into the query, which gives it back to the file.
    const user = userEvent.setup();
    input.focus();
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 });
    await user.keyboard("z");
    expect(input.value).toBe("needlez");
    hit.dispatchEvent(press);
    expect(input.value).toBe("needle");
    fireEvent.mouseUp(hit);
    fireEvent.click(hit);
    await waitFor(() => expect(EditorView.findFromDOM(content)!.state.doc.line(2).text).toBe("  the zqneedle line"));
    expect(document.activeElement).toBe(content);

    // Released off the hit: no file is chosen, and the key goes where it would have without the press.
    fireEvent.mouseDown(hit);
    fireEvent.keyDown(document.activeElement!, { key: "x", code: "KeyX" });
    fireEvent.mouseUp(document.body);
    await waitFor(() => expect(input.value).toBe("needlex"));
    expect(document.activeElement).toBe(input);
    expect(screen.getAllByRole("tab", { name: /\.txt/ }).map((t) => t.getAttribute("aria-label"))).toEqual(["notes.txt (modified)"]);
  });
});

describe("FilesPanel", () => {
  it("cycles its tabs with the arrows, steps its width between 200 and 400, and collapses to a rail", async () => {
    const shell = installFakeShell();
    memoryFs(shell, { "/r/a.ts": "" });
    render(<FilesPanel root="/home/u/project" selectedPath="" onOpenFile={() => undefined} onQuickOpen={() => undefined} />);
    expect(screen.getByText("project").getAttribute("title")).toBe("/home/u/project");
    const files = screen.getByRole("tab", { name: "Files" });
    fireEvent.keyDown(files, { key: "ArrowLeft" });
    expect(screen.getByRole("tab", { name: "Tasks" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("Task Board")).toBeTruthy();
    expect(screen.getByText("No tasks yet")).toBeTruthy();
    fireEvent.keyDown(files, { key: "ArrowRight" });
    expect(screen.getByRole("tab", { name: "Files" }).getAttribute("aria-selected")).toBe("true");

    const edge = screen.getByRole("separator", { name: "Resize file sidebar" });
    for (let i = 0; i < 20; i++) fireEvent.keyDown(edge, { key: "ArrowRight" });
    expect(edge.getAttribute("aria-valuenow")).toBe("400");
    for (let i = 0; i < 30; i++) fireEvent.keyDown(edge, { key: "ArrowLeft" });
    expect(edge.getAttribute("aria-valuenow")).toBe("200");

    await userEvent.click(screen.getByRole("button", { name: "Collapse file sidebar" }));
    await userEvent.click(screen.getByRole("button", { name: "Search" }));
    expect(screen.getByRole("tab", { name: "Search" }).getAttribute("aria-selected")).toBe("true");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("Search in files")));
  });
});
