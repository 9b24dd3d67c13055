// An in-memory file system behind the fake shell's file commands, answering
// with the reply shapes of the real back end: `{success, exists}`,
// `{success, stat}`, `{success, content}`, `{success, entries}`, OpResult.
import type { FakeShell } from "./fakeShell";

type Args = Record<string, unknown>;

export class MemoryFiles {
  /** Files by full path; content as UTF-8 text (base64 reads encode it). */
  readonly files = new Map<string, string>();
  readonly dirs = new Set<string>();
  /** Paths whose writes fail with the given error text. */
  readonly failingWrites = new Map<string, string>();
  /** Paths whose reads fail with the given error text. */
  readonly failingReads = new Map<string, string>();

  put(path: string, content: string): this {
    this.files.set(path, content);
    let dir = path;
    while ((dir = dir.slice(0, dir.lastIndexOf("/"))) !== "") this.dirs.add(dir);
    return this;
  }

  attach(shell: FakeShell): this {
    const ok = { success: true };
    const utf8Base64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
    const fromBase64 = (s: string) => new TextDecoder().decode(Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
    shell
      .on("file_exists", ({ filePath }: Args) => ({ success: true, exists: this.files.has(filePath as string) || this.dirs.has(filePath as string) }))
      .on("file_stat", ({ filePath }: Args) => {
        const p = filePath as string;
        if (this.files.has(p))
          return { success: true, stat: { isFile: true, isDirectory: false, size: new TextEncoder().encode(this.files.get(p)!).length, mtime: 0 } };
        if (this.dirs.has(p)) return { success: true, stat: { isFile: false, isDirectory: true, size: 4096, mtime: 0 } };
        return { success: false, error: `ENOENT: no such file or directory, stat '${p}'` };
      })
      .on("file_read", ({ filePath, encoding }: Args) => {
        const p = filePath as string;
        if (this.failingReads.has(p)) return { success: false, error: this.failingReads.get(p) };
        if (!this.files.has(p)) return { success: false, error: `ENOENT: no such file or directory, open '${p}'` };
        const text = this.files.get(p)!;
        return { success: true, content: encoding === "base64" ? utf8Base64(text) : text };
      })
      .on("file_write", ({ filePath, content, encoding }: Args) => {
        const p = filePath as string;
        if (this.failingWrites.has(p)) return { success: false, error: this.failingWrites.get(p) };
        this.put(p, encoding === "base64" ? fromBase64(content as string) : (content as string));
        return ok;
      })
      .on("file_mkdir", ({ dirPath }: Args) => {
        this.dirs.add(dirPath as string);
        return ok;
      })
      .on("file_list", ({ dirPath }: Args) => {
        const d = dirPath as string;
        if (!this.dirs.has(d)) return { success: false, error: `ENOENT: no such file or directory, scandir '${d}'` };
        const names = new Map<string, boolean>();
        for (const p of [...this.files.keys(), ...this.dirs]) {
          if (!p.startsWith(d + "/")) continue;
          const rest = p.slice(d.length + 1);
          const name = rest.split("/")[0];
          names.set(name, (names.get(name) ?? false) || rest.includes("/") || this.dirs.has(p));
        }
        return {
          success: true,
          entries: [...names].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, path: `${d}/${name}` })),
        };
      });
    return this;
  }
}
