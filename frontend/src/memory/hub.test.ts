import { describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import { createHub, hubExists, hubPath, readNotes } from "./hub";
import { STARTER_NOTES } from "./notes";

describe("the notes folder", () => {
  it.each([
    ["/home/me/proj", "/home/me/proj/.quormemory"],
    ["/home/me/proj//", "/home/me/proj/.quormemory"],
    ["C:\\work\\proj\\", "C:\\work\\proj\\.quormemory"],
    ["C:\\work/mixed", "C:\\work/mixed/.quormemory"],
  ])("of %j is %j", (folder, hub) => {
    expect(hubPath(folder)).toBe(hub);
  });

  it("reads only the note files directly inside, in listing order, leaving out unreadable ones", async () => {
    const files = new MemoryFiles()
      .put("/p/.quormemory/b.md", "# B")
      .put("/p/.quormemory/a.MARKDOWN", "# A")
      .put("/p/.quormemory/notes.txt", "not a note")
      .put("/p/.quormemory/sub/deep.md", "# Deep")
      .put("/p/.quormemory/broken.md", "x");
    files.failingReads.set("/p/.quormemory/broken.md", "EACCES: permission denied");
    files.attach(installFakeShell());
    expect(await hubExists("/p")).toBe(true);
    expect(await readNotes("/p")).toEqual([
      { name: "b.md", content: "# B" },
      { name: "a.MARKDOWN", content: "# A" },
    ]);
  });

  it("fails the whole load on a rejected read, and counts a failed existence check as absent", async () => {
    const shell = installFakeShell();
    new MemoryFiles().put("/p/.quormemory/a.md", "# A").attach(shell);
    shell.reject("file_read", "Access to this path is not allowed");
    await expect(readNotes("/p")).rejects.toBeTruthy();
    shell.reject("file_exists", "boom");
    expect(await hubExists("/p")).toBe(false);
  });

  it("creates the folder with the three starter notes, and stops at a refused folder", async () => {
    const shell = installFakeShell();
    const files = new MemoryFiles().attach(shell);
    await createHub("/p");
    expect(shell.callsOf("file_write").map((a) => a.filePath)).toEqual([
      "/p/.quormemory/welcome.md",
      "/p/.quormemory/getting-started.md",
      "/p/.quormemory/wikilinks.md",
    ]);
    expect(files.files.get("/p/.quormemory/wikilinks.md")).toBe(STARTER_NOTES[2].content);
    expect(files.files.get("/p/.quormemory/welcome.md")!.split("\n")[3]).toBe(
      "`.quormemory/` folder — the first `# Heading` is the note title.",
    );

    shell.on("file_mkdir", { success: false, error: "EACCES: permission denied" });
    await expect(createHub("/q")).rejects.toThrow("EACCES: permission denied");
    expect(shell.callsOf("file_write")).toHaveLength(3);
  });
});
