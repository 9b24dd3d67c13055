import { describe, expect, it } from "vitest";
import { buildSshCommand, shellQuote, sshTargetProblem } from "./ssh";

describe("ssh command line", () => {
  it("builds one POSIX-quoted command with -t for a remote command and -- before the destination", () => {
    const rows: Array<[Parameters<typeof buildSshCommand>[0], string]> = [
      [{ host: "example.com" }, "ssh -- example.com"],
      [{ host: " example.com ", port: "22", username: "root" }, "ssh -- root@example.com"],
      [{ host: "10.0.0.5", port: "2200" }, "ssh -p 2200 -- 10.0.0.5"],
      [{ host: "h", postConnectCommand: "tmux a" }, "ssh -t -- h 'tmux a'"],
      [{ host: "h", postConnectCommand: "echo 'hi'; $(id)" }, `ssh -t -- h 'echo '\\''hi'\\''; $(id)'`],
      [{ host: "h", postConnectCommand: "   " }, "ssh -- h"],
    ];
    for (const [target, expected] of rows) expect(buildSshCommand(target), JSON.stringify(target)).toBe(expected);
  });

  it("refuses hosts and users that could be read as options or hold other characters", () => {
    for (const bad of [
      { host: "-oProxyCommand=sh" }, { host: "" }, { host: "a b" }, { host: "h;rm" }, { host: "x".repeat(254) },
      { host: "h", username: "-l" }, { host: "h", username: "a@b" }, { host: "h", username: "u".repeat(65) },
    ]) {
      expect(sshTargetProblem(bad), JSON.stringify(bad)).toBeDefined();
      expect(() => buildSshCommand(bad)).toThrow();
    }
    expect(sshTargetProblem({ host: "my-host_1.example.com", username: "dev.ops" })).toBeUndefined();
  });

  it("quotes words for a POSIX shell", () => {
    expect(shellQuote("")).toBe("''");
    expect(shellQuote("it's")).toBe(`'it'\\''s'`);
  });
});
