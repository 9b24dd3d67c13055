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

  it("take every form the secrets commands answer in, and refuse one they never give", () => {
    const store = { state: "locked", text: "The keyring is locked: saving a key asks for its password.", prompt: false };
    const rows: Array<[string, unknown, boolean]> = [
      ["secrets_save", { success: true }, true],
      ["secrets_save", { success: false, error: "Invalid secret key" }, true],
      ["secrets_save", { success: false, pending: true, message: "The keyring has not answered; the key is saved if it answers." }, true],
      ["secrets_save", { success: false, pending: true }, false],
      ["secrets_save", { success: true, pending: true, message: "m" }, false],
      ["secrets_delete", { success: true }, true],
      ["secrets_delete", { success: false }, true],
      ["secrets_delete", { success: false, error: "The keyring's password prompt was closed without an answer." }, true],
      ["secrets_delete", { success: false, pending: true, message: "The keyring has not answered; the key is removed if it answers." }, true],
      ["secrets_delete", { success: true, error: "e" }, false],
      ["secrets_load", { success: true, value: "v" }, true],
      ["secrets_load", { success: false, value: null }, true],
      ["secrets_load", { success: false, value: null, missing: true }, true],
      ["secrets_load", { success: false, value: null, missing: false }, false],
      ["secrets_status", { success: true, available: true, credentialStore: store, writes: [] }, true],
      ["secrets_status", {
        success: true, available: true, credentialStore: { state: "waiting", text: "t", prompt: true },
        writes: [{ key: "apikey-1", action: "save", state: "pending" }, { key: "apikey-2", action: "delete", state: "refused", error: "e" },
          { key: "apikey-3", action: "save", state: "unknown" }, { key: "apikey-4", action: "delete", state: "done" }],
      }, true],
      ["secrets_status", { success: true, available: true, credentialStore: { state: "locked", text: "t" }, writes: [] }, false],
      ["secrets_status", { success: true, available: true, credentialStore: store }, false],
      ["secrets_status", { success: true, available: true, credentialStore: store, writes: [{ key: "k", action: "save", state: "lost" }] }, false],
      ["secrets_status", { success: true, available: true, credentialStore: { ...store, state: "closed" }, writes: [] }, false],
    ];
    for (const [cmd, value, fits] of rows) {
      expect(shapeMismatch(value, replyShape(cmd)!) === undefined, `${cmd} ${JSON.stringify(value)}`).toBe(fits);
    }
    expect(() => installFakeShell().on("secrets_load", { success: false, value: null, gone: true })).toThrow(/not shaped as the real one/);
  });

  it("make the fake refuse a canned reply the real command never gives", () => {
    const shell = installFakeShell();
    expect(() => shell.on("dialog_open_directory", "/home/u/project")).toThrow(/not shaped as the real one/);
    expect(() => shell.on("dialog_open_directory", { canceled: false, filePaths: ["/p"] })).not.toThrow();
    // Commands without a description answer whatever the test gives.
    expect(() => shell.on("swarm_status", "anything")).not.toThrow();
  });
});
