// The fake shell answers only in the shapes the real commands answer in
// (contracts/replies.json, which the back end's tests check the real
// commands against).
import { describe, expect, it } from "vitest";
import { installFakeShell } from "./fakeShell";
import { replyShape, shapeMismatch } from "./replyShapes";

describe("reply shapes", () => {
  it("accept the real forms and name what is wrong with others", () => {
    const picker = replyShape("dialog_open_directory")!;
    const create = replyShape("terminal_create")!;
    const rows: Array<[unknown, typeof picker, string | undefined]> = [
      [{ canceled: false, filePaths: ["/a"] }, picker, undefined],
      [{ canceled: true, filePaths: [] }, picker, undefined],
      ["/a", picker, "reply is not an object"],
      [{ canceled: false }, picker, "reply.filePaths is missing"],
      [{ canceled: false, filePaths: [1] }, picker, "reply.filePaths[0] is not a string"],
      [{ canceled: false, filePaths: [], path: "/a" }, picker, "reply.path is not a field of this reply"],
      [{ success: true, pid: 4 }, create, undefined],
      [{ success: true }, create, undefined],
      [{ success: false, error: "Fish is not installed" }, create, undefined],
    ];
    for (const [value, shape, why] of rows) expect(shapeMismatch(value, shape), JSON.stringify(value)).toBe(why);
    expect(shapeMismatch({ success: false }, create)).toContain("reply.error is missing");
  });

  it("make the fake refuse a canned reply the real command never gives", () => {
    const shell = installFakeShell();
    expect(() => shell.on("dialog_open_directory", "/home/u/project")).toThrow(/not shaped as the real one/);
    expect(() => shell.on("dialog_open_directory", { canceled: false, filePaths: ["/p"] })).not.toThrow();
    // Commands without a description answer whatever the test gives.
    expect(() => shell.on("swarm_status", "anything")).not.toThrow();
  });
});
