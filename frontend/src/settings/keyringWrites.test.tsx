// Saves and removals that wait for the keyring: the form says to answer the
// keyring's password prompt while it is up, an answer ends as the user chose,
// a write the keyring leaves unanswered is never shown as failed, and the tab
// follows it to its outcome.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { FakeKeyring } from "../test/fakeKeyring";
import { KEYRING_TEXTS } from "../test/keyringTexts";
import { API_KEY_TEXTS, lateRefusalText, lateUnknownText, unfinishedMoreText, useApiKeyStore } from "./apiKeyStore";
import { KEYRING_WAITING_POLL_MS } from "./credentialStore";
import { SettingsPage } from "./SettingsPage";

const WORK = JSON.stringify({ name: "Work", provider: "openai", key: "sk-work-12345678", createdAt: 1 });
// Long enough for the tab's own asks every few seconds on a busy machine.
const FOLLOWS = { timeout: KEYRING_WAITING_POLL_MS * 4 };

function renderTab() {
  render(<MemoryRouter><SettingsPage initialTab="apikeys" /></MemoryRouter>);
}
const badge = () => document.querySelector(".qv-settings__content .qv-badge")?.textContent ?? null;
const alertText = () => document.querySelector(".qv-settings-error[role=alert]")!.textContent;
const statusText = () => document.querySelector(".qv-settings-status[role=status]")!.textContent;
const line = (name: string) => screen.queryByText(name, { selector: ".qv-api-key-line__name" })?.closest("li") ?? null;
const promptLine = () => screen.queryByTestId("keyring-prompt")?.textContent ?? null;

async function startSave(name: string, key: string) {
  fireEvent.click(screen.getAllByRole("button", { name: "Add key" })[0]);
  fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: name } });
  fireEvent.change(screen.getByLabelText("API key"), { target: { value: key } });
  fireEvent.click(screen.getByRole("button", { name: "Save key" }));
}

function startRemove(name: string) {
  fireEvent.click(screen.getByRole("button", { name: `Remove ${name}` }));
  fireEvent.click(within(line(name)!).getByRole("button", { name: "Remove" }));
}

/** Shows the tab over `keyring` and starts a save of "Work" that waits for the keyring's answer. */
async function startHeldSave(keyring: FakeKeyring) {
  keyring.holdWrites = true;
  renderTab();
  await waitFor(() => expect(badge()).toBe(String(keyring.index.size)));
  await startSave("Work", "sk-work-12345678");
  await waitFor(() => expect(keyring.heldCount).toBe(1));
}

/**
 * Shows the tab and starts a save of "Work" (or a removal of the saved "Work") that the keyring
 * leaves unanswered; answers the keyring the change was made under.
 */
async function startUnansweredChange(action: "save" | "delete"): Promise<FakeKeyring> {
  const keyring = new FakeKeyring("available", action === "delete" ? { "apikey-w": WORK } : {});
  if (action === "save") {
    await startHeldSave(keyring);
  } else {
    keyring.holdWrites = true;
    renderTab();
    await waitFor(() => expect(line("Work")).not.toBeNull());
    startRemove("Work");
    await waitFor(() => expect(keyring.heldCount).toBe(1));
  }
  keyring.answer("silence");
  return keyring;
}

/** The secret key the page saved its one new key under. */
const savedKey = (keyring: FakeKeyring) => [...keyring.index].find((k) => k.startsWith("apikey-") && k !== "apikey-w")!;

describe("a save or removal at the keyring's password prompt", () => {
  it("says to answer the prompt only while it is up, keeps the button on Saving..., and saves once it is answered", async () => {
    const keyring = new FakeKeyring("locked");
    await startHeldSave(keyring);
    expect(screen.getByRole("button", { name: "Saving..." })).toHaveProperty("disabled", true);
    // The keyring has not put its prompt up yet: nothing asks the user to answer it.
    expect(promptLine()).toBeNull();

    keyring.showPrompt();
    await waitFor(() => expect(promptLine()).toBe(API_KEY_TEXTS.savePrompt));
    expect(screen.getByRole("button", { name: "Saving..." })).toBeTruthy();
    expect(alertText()).toBe("");

    keyring.answer("unlock");
    await waitFor(() => expect(statusText()).toBe(API_KEY_TEXTS.saved));
    expect(promptLine()).toBeNull();
    expect(screen.queryByRole("form", { name: "Add API key" })).toBeNull();
    expect(within(screen.getByRole("list", { name: "OpenAI" })).getByText("Work")).toBeTruthy();
    expect(keyring.values.get(savedKey(keyring))).toContain("sk-work-12345678");
    expect(badge()).toBe("1");
  });

  it.each([
    { answer: "unlock" as const, outcome: "removed" },
    { answer: "close" as const, outcome: "kept, with the back end's sentence" },
  ])("a removal says to answer the prompt while it is up; answered $answer: $outcome", async ({ answer }) => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.holdWrites = true;
    renderTab();
    await waitFor(() => expect(line("Work")).not.toBeNull());
    startRemove("Work");
    await waitFor(() => expect(keyring.heldCount).toBe(1));
    keyring.showPrompt();
    await waitFor(() => expect(promptLine()).toBe(API_KEY_TEXTS.removePrompt));
    // Said on the line being removed.
    expect(within(line("Work")!).getByTestId("keyring-prompt")).toBeTruthy();

    keyring.answer(answer);
    if (answer === "unlock") {
      await waitFor(() => expect(statusText()).toBe("Removed Work."));
      expect(line("Work")).toBeNull();
      expect(keyring.index.has("apikey-w")).toBe(false);
    } else {
      // A removal's refusal speaks of removing, not of saving.
      await waitFor(() => expect(alertText()).toBe(KEYRING_TEXTS.dismissedDelete));
      expect(alertText()).not.toContain("Saving");
      // So does the store's note at the top of the tab.
      await waitFor(() => expect(screen.getByTestId("credential-store").textContent).toBe(KEYRING_TEXTS.dismissedDelete));
      expect(line("Work")).not.toBeNull();
      expect(keyring.values.has("apikey-w")).toBe(true);
    }
    expect(promptLine()).toBeNull();
  });

  it("a save whose prompt is closed is refused with the back end's sentence, the form open and nothing listed", async () => {
    const keyring = new FakeKeyring("locked");
    await startHeldSave(keyring);
    keyring.showPrompt();
    await waitFor(() => expect(promptLine()).toBe(API_KEY_TEXTS.savePrompt));
    keyring.answer("close");
    await waitFor(() => expect(alertText()).toBe(KEYRING_TEXTS.dismissed));
    expect(screen.getByRole("form", { name: "Add API key" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Save key" })).toBeTruthy();
    expect(badge()).toBe("0");
    expect(keyring.index.size).toBe(0);
  });
});

describe("a save whose prompt outlasts the window's wait", () => {
  it("the waiting line keeps saying to answer the prompt while it is up, and the save is made once it is answered", async () => {
    const keyring = new FakeKeyring("locked");
    await startHeldSave(keyring);
    keyring.showPrompt();
    await waitFor(() => expect(promptLine()).toBe(API_KEY_TEXTS.savePrompt));
    // The window's wait ends with the prompt still on screen: the reply is "not answered yet".
    keyring.answer("silence");
    keyring.showPrompt();
    await waitFor(() => expect(statusText()).toBe(KEYRING_TEXTS.savePending));
    await waitFor(() => expect(line("Work")?.textContent).toContain(API_KEY_TEXTS.savePrompt), FOLLOWS);
    expect(line("Work")!.textContent).not.toContain(API_KEY_TEXTS.saveWaiting);
    // Answered at last: the tab says it is saved.
    keyring.set("available");
    keyring.settle(savedKey(keyring), "done");
    await waitFor(() => expect(statusText()).toBe(API_KEY_TEXTS.saved), FOLLOWS);
    expect(line("Work")!.textContent).not.toContain(API_KEY_TEXTS.savePrompt);
  });
});

describe("changes an earlier run left unanswered", () => {
  const report = () => screen.queryByTestId("unfinished-report");
  const group = (title: string) => screen.queryByRole("list", { name: title });
  const linesOf = (title: string) => within(group(title)!).getAllByRole("listitem").map((li) => li.textContent ?? "");

  it("are listed by the names the user gave them, each with what to do, and a key the keyring lacks is called by its name", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.index.add("apikey-c");
    keyring.unfinished = [
      { entry: "secret:apikey-c", label: "API key \u201cKey C\u201d", action: "save", at: 1, checked: true, key: "apikey-c" },
      { entry: "secret:apikey-w", label: "API key \u201cWork\u201d", action: "delete", at: 2, checked: true, key: "apikey-w" },
      { entry: "mcp:token", label: "the MCP token", action: "save", at: 3, checked: true },
      { entry: "mcp:hosted-connection", label: "the Remote MCP connection", action: "save", at: 4, checked: true },
      { entry: "brisquel:api-key", label: "the judgement service key", action: "delete", at: 5, checked: true },
      { entry: "auth:token", label: "your sign-in", action: "save", at: 6, checked: false },
    ];
    renderTab();
    await waitFor(() => expect(report()).not.toBeNull());
    const notHeld = linesOf(API_KEY_TEXTS.unfinishedNotHeld);
    expect(notHeld[0]).toContain("API key \u201cKey C\u201d: its save was not made (the keyring does not hold what was saved). Set its key again.");
    expect(notHeld[1]).toContain("API key \u201cWork\u201d: its removal was not made (the keyring still holds it). Remove it again.");
    expect(notHeld[2]).toContain("the judgement service key: its removal was not made (the keyring still holds it). Clear the key again.");
    // A keyring that could not be looked at yet is said as such, never as a change that was not made.
    expect(linesOf(API_KEY_TEXTS.unfinishedUnchecked)).toEqual([
      expect.stringContaining("your sign-in: whether its save was made is checked once the keyring can be read"),
    ]);
    // The token and the connection are said (and dismissed) in their own tabs.
    expect(report()!.textContent).not.toContain("the MCP token");
    expect(report()!.textContent).not.toContain("Remote MCP connection");
    // The line of the key whose value the keyring does not hold names it.
    await waitFor(() => expect(line("API key \u201cKey C\u201d")?.textContent).toContain(API_KEY_TEXTS.unreadMissing));
    // Dismissed for good: the back end is told which lines, each as it was shown, and no others.
    fireEvent.click(within(report()!).getByRole("button", { name: "Dismiss" }));
    expect(report()).toBeNull();
    await waitFor(() => expect(keyring.shell.callsOf("secrets_dismiss_unfinished")).toEqual([{
      entries: [
        { entry: "secret:apikey-c", at: 1 }, { entry: "secret:apikey-w", at: 2 }, { entry: "brisquel:api-key", at: 5 },
        { entry: "auth:token", at: 6 },
      ],
    }]));
    expect(keyring.unfinished.map((u) => u.entry)).toEqual(["mcp:token", "mcp:hosted-connection"]);
    // A status asked again does not bring the dismissed lines back, nor the others onto this tab.
    await act(() => useApiKeyStore.getState().checkStore());
    expect(report()).toBeNull();
  });

  // Under each heading only the lines it is true of; the headings follow the lines as the keyring is looked at.
  it.each([
    { name: "none checked yet", checked: [false, false], notHeld: 0, unchecked: 2 },
    { name: "one found not as asked, one not checked", checked: [true, false], notHeld: 1, unchecked: 1 },
    { name: "both found not as asked", checked: [true, true], notHeld: 2, unchecked: 0 },
  ])("says of its lines only what is known: $name", async ({ checked, notHeld, unchecked }) => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.unfinished = checked.map((c, i) => (
      { entry: `secret:apikey-${i}`, label: `API key \u201cK${i}\u201d`, action: "save" as const, at: i + 1, checked: c, key: `apikey-${i}` }));
    renderTab();
    await waitFor(() => expect(report()).not.toBeNull());
    const text = report()!.textContent ?? "";
    expect(text.includes(API_KEY_TEXTS.unfinishedNote)).toBe(notHeld > 0);
    expect(text.includes(API_KEY_TEXTS.unfinishedUncheckedNote)).toBe(unchecked > 0);
    expect(group(API_KEY_TEXTS.unfinishedNotHeld) ? linesOf(API_KEY_TEXTS.unfinishedNotHeld).length : 0).toBe(notHeld);
    expect(group(API_KEY_TEXTS.unfinishedUnchecked) ? linesOf(API_KEY_TEXTS.unfinishedUnchecked).length : 0).toBe(unchecked);
    for (const l of group(API_KEY_TEXTS.unfinishedUnchecked) ? linesOf(API_KEY_TEXTS.unfinishedUnchecked) : []) {
      expect(l).toContain("whether its save was made is checked once the keyring can be read");
    }
    // Looked at: the keyring holds the first as asked (it leaves), the second not (found not as asked).
    keyring.unfinished = keyring.unfinished.slice(1).map((u) => ({ ...u, checked: true }));
    await act(() => useApiKeyStore.getState().checkStore());
    expect(linesOf(API_KEY_TEXTS.unfinishedNotHeld)).toEqual([expect.stringContaining("API key \u201cK1\u201d: its save was not made")]);
    expect(group(API_KEY_TEXTS.unfinishedUnchecked)).toBeNull();
    expect(report()!.textContent).not.toContain(API_KEY_TEXTS.unfinishedUncheckedNote);
  });

  // A status answers with the lines checked by then (a large report takes the keyring a while): the tab asks again on
  // its own while the keyring can be read and some are not checked yet, and says each as soon as it is known.
  it("follows the check of its lines while the keyring can be read, without being left", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.unfinished = [0, 1, 2].map((i) => (
      { entry: `secret:apikey-${i}`, label: `API key \u201cK${i}\u201d`, action: "save" as const, at: i + 1, checked: false, key: `apikey-${i}` }));
    renderTab();
    await waitFor(() => expect(linesOf(API_KEY_TEXTS.unfinishedUnchecked)).toHaveLength(3));
    // The back end's look goes on: the first found made (it leaves), the second found not as asked.
    keyring.unfinished = [{ ...keyring.unfinished[1], checked: true }, keyring.unfinished[2]];
    await waitFor(() => expect(group(API_KEY_TEXTS.unfinishedNotHeld)).not.toBeNull(), FOLLOWS);
    expect(linesOf(API_KEY_TEXTS.unfinishedNotHeld)).toEqual([expect.stringContaining("API key \u201cK1\u201d: its save was not made")]);
    expect(linesOf(API_KEY_TEXTS.unfinishedUnchecked)).toEqual([expect.stringContaining("API key \u201cK2\u201d")]);
    keyring.unfinished = keyring.unfinished.map((u) => ({ ...u, checked: true }));
    await waitFor(() => expect(group(API_KEY_TEXTS.unfinishedUnchecked)).toBeNull(), FOLLOWS);
    expect(linesOf(API_KEY_TEXTS.unfinishedNotHeld)).toHaveLength(2);
    // All are known now: the tab stops asking.
    const asked = keyring.shell.callsOf("secrets_status").length;
    await new Promise((r) => setTimeout(r, KEYRING_WAITING_POLL_MS * 2));
    expect(keyring.shell.callsOf("secrets_status").length).toBe(asked);
  }, 30000);

  // "Set key" gives the entry the keyring lacks its value: the report's line and the line without a value settle,
  // and no second key is added.
  it.each(["the report's line", "the line of the key without a value"])("settles a save not made from %s", async (where) => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.index.add("apikey-c");
    keyring.unfinished = [
      { entry: "secret:apikey-c", label: "API key \u201cKey C\u201d", action: "save", at: 1, checked: true, key: "apikey-c" },
      { entry: "mcp:token", label: "the MCP token", action: "save", at: 3, checked: true },
    ];
    renderTab();
    await waitFor(() => expect(line("API key \u201cKey C\u201d")?.textContent).toContain(API_KEY_TEXTS.unreadMissing));
    expect(badge()).toBe("2");
    const scope = where === "the report's line" ? report()! : line("API key \u201cKey C\u201d")!;
    fireEvent.click(within(scope).getByRole("button", { name: "Set the key of API key \u201cKey C\u201d" }));
    const form = screen.getByRole("form", { name: API_KEY_TEXTS.setTitle });
    expect(within(form).getByRole("textbox", { name: "Name" })).toHaveProperty("value", "Key C");
    fireEvent.change(within(form).getByRole("combobox", { name: "Provider" }), { target: { value: "anthropic" } });
    fireEvent.change(within(form).getByLabelText("API key"), { target: { value: "sk-ant-key-c-123456" } });
    fireEvent.click(within(form).getByRole("button", { name: "Save key" }));
    await waitFor(() => expect(statusText()).toBe(API_KEY_TEXTS.saved));
    // Saved under the same entry: the keyring holds it, the list has no other key.
    expect(keyring.shell.callsOf("secrets_save").map((c) => c.key)).toEqual(["apikey-c"]);
    expect(JSON.parse(keyring.values.get("apikey-c")!)).toMatchObject({ name: "Key C", provider: "anthropic", key: "sk-ant-key-c-123456" });
    expect([...keyring.index].sort()).toEqual(["apikey-c", "apikey-w"]);
    // Settled: no line of the report, nothing "Not in the keyring", the key under its provider.
    await waitFor(() => expect(report()).toBeNull());
    expect(screen.queryByRole("list", { name: API_KEY_TEXTS.missingTitle })).toBeNull();
    expect(within(screen.getByRole("list", { name: "Anthropic" })).getByText("Key C")).toBeTruthy();
    expect(badge()).toBe("2");
    // The token's line, said in the MCP tab, is left as it was.
    expect(keyring.unfinished.map((u) => u.entry)).toEqual(["mcp:token"]);
  });
});

describe("the form that sets the key of a save not made", () => {
  const report = () => screen.getByTestId("unfinished-report");
  const note = () => screen.getByTestId("api-key-form-note").textContent;
  const line = { entry: "secret:apikey-w", label: "API key \u201cWork\u201d", action: "save" as const, at: 1, checked: true, key: "apikey-w" };

  // Before, the form said the keyring held no key for the entry while the older value it holds was listed below.
  it("says the keyring still holds the older key it lists below", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.unfinished = [line];
    renderTab();
    await waitFor(() => expect(screen.getByText("Work")).toBeTruthy());
    fireEvent.click(within(report()).getByRole("button", { name: "Set the key of API key \u201cWork\u201d" }));
    expect(note()).toBe(API_KEY_TEXTS.setNoteOlder);
    expect(note()).not.toContain("holds no key");
  });

  it.each([
    ["holds none", "available", API_KEY_TEXTS.setNote],
    ["cannot be read yet", "locked", API_KEY_TEXTS.setNoteUnknown],
  ] as const)("says so when the keyring %s", async (_name, state, said) => {
    const keyring = new FakeKeyring(state, state === "locked" ? { "apikey-w": WORK } : {});
    keyring.index.add("apikey-w");
    keyring.unfinished = [line];
    renderTab();
    await waitFor(() => expect(screen.getByTestId("unfinished-report")).toBeTruthy());
    await waitFor(() => expect(within(report()).getByRole("button", { name: "Set the key of API key \u201cWork\u201d" })).toBeTruthy());
    fireEvent.click(within(report()).getByRole("button", { name: "Set the key of API key \u201cWork\u201d" }));
    await waitFor(() => expect(note()).toBe(said));
  });
});

describe("changes an earlier run left unanswered beyond what its record could list", () => {
  it.each([
    { name: "beside the listed ones", listed: true },
    { name: "alone", listed: false },
  ])("are said as a number $name, and one Dismiss clears them", async ({ listed }) => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    if (listed) {
      keyring.unfinished = [
        { entry: "secret:apikey-c", label: "API key \u201cKey C\u201d", action: "save", at: 1, checked: true, key: "apikey-c" },
      ];
    }
    keyring.unfinishedMore = 96;
    renderTab();
    const more = await screen.findByTestId("unfinished-more");
    expect(more.textContent).toBe(unfinishedMoreText(96));
    expect(more.textContent).toContain("96 more keyring changes were not answered before Quorvelle closed.");
    const card = more.closest(".qv-settings-card") as HTMLElement;
    expect(within(card).getByRole("heading").textContent)
      .toBe(listed ? API_KEY_TEXTS.unfinishedTitle : API_KEY_TEXTS.unfinishedMoreTitle);
    expect(within(card).queryAllByRole("listitem")).toHaveLength(listed ? 1 : 0);
    fireEvent.click(within(card).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("unfinished-more")).toBeNull();
    await waitFor(() => expect(keyring.shell.callsOf("secrets_dismiss_unfinished")).toEqual([
      { entries: listed ? [{ entry: "secret:apikey-c", at: 1 }] : [], more: true },
    ]));
    expect(keyring.unfinishedMore).toBe(0);
  });
  it("says one change as one", () => {
    expect(unfinishedMoreText(1)).toMatch(/^1 more keyring change was not answered before Quorvelle closed\. There was no room to list it,/);
  });
});

describe("a save or removal the keyring leaves unanswered", () => {
  // What the line and the lines around it say once the keyring settles the write.
  it.each([
    { action: "save", settled: "done" },
    { action: "save", settled: "refused" },
    { action: "save", settled: "unknown" },
    { action: "delete", settled: "done" },
    { action: "delete", settled: "refused" },
    { action: "delete", settled: "unknown" },
  ] as const)("is never a failure, is marked while pending, and shows its outcome: $action $settled", async ({ action, settled }) => {
    const keyring = await startUnansweredChange(action);

    // Not answered yet: the back end's message, no alert, and the key listed with its own name, marked.
    await waitFor(() => expect(statusText()).toBe(action === "save" ? KEYRING_TEXTS.savePending : KEYRING_TEXTS.deletePending));
    expect(alertText()).toBe("");
    expect(screen.queryByRole("form", { name: "Add API key" })).toBeNull();
    const pendingLine = line("Work")!;
    expect(pendingLine.closest("ul")!.getAttribute("aria-label")).toBe("OpenAI");
    expect(pendingLine.textContent).toContain(action === "save" ? API_KEY_TEXTS.saveWaiting : API_KEY_TEXTS.removeWaiting);
    expect(badge()).toBe("1");
    // Still marked once the tab has asked again.
    const asked = keyring.shell.callsOf("secrets_status").length;
    await waitFor(() => expect(keyring.shell.callsOf("secrets_status").length).toBeGreaterThan(asked), FOLLOWS);
    expect(line("Work")!.textContent).toContain(action === "save" ? API_KEY_TEXTS.saveWaiting : API_KEY_TEXTS.removeWaiting);

    const key = action === "save" ? savedKey(keyring) : "apikey-w";
    keyring.settle(key, settled);
    const marks = [API_KEY_TEXTS.saveWaiting, API_KEY_TEXTS.removeWaiting];
    if (action === "save" && settled === "done") {
      await waitFor(() => expect(statusText()).toBe(API_KEY_TEXTS.saved), FOLLOWS);
      expect(within(screen.getByRole("list", { name: "OpenAI" })).getByLabelText("Masked API key").textContent).toBe("•••• 5678");
    } else if (settled === "refused") {
      const name = "Work";
      await waitFor(() => expect(alertText()).toBe(lateRefusalText({ action, name, error: KEYRING_TEXTS.dismissed })), FOLLOWS);
      expect(statusText()).toBe("");
      if (action === "save") {
        expect(line("Work")).toBeNull();
        expect(badge()).toBe("0");
      } else {
        expect(line("Work")).not.toBeNull();
      }
    } else if (action === "save" && settled === "unknown") {
      // The keyring never got the value: read again, the line says so, under the name the page knows, and goes.
      await waitFor(() => expect(line("Work")?.textContent).toContain(API_KEY_TEXTS.unreadMissing), FOLLOWS);
      expect(line("Work")!.closest("ul")!.getAttribute("aria-label")).toBe(API_KEY_TEXTS.missingTitle);
      keyring.holdWrites = false;
      startRemove("Work");
      await waitFor(() => expect(statusText()).toBe("Removed Work."));
      expect(badge()).toBe("0");
      expect(keyring.index.size).toBe(0);
    } else if (action === "delete" && settled === "done") {
      await waitFor(() => expect(statusText()).toBe("Removed Work."), FOLLOWS);
      expect(line("Work")).toBeNull();
      expect(badge()).toBe("0");
    } else {
      // A delete never answered: read again, the keyring still holds the key.
      await waitFor(() => expect(line("Work")?.textContent).not.toContain(API_KEY_TEXTS.removeWaiting), FOLLOWS);
      expect(within(line("Work")!).getByLabelText("Masked API key")).toBeTruthy();
    }
    if (line("Work")) for (const mark of marks) expect(line("Work")!.textContent).not.toContain(mark);
  });

  it.each(["save", "delete"] as const)("left unknown for a reason the back end names, says so with the reason: %s", async (action) => {
    // What the back end says when a stalled change met a change mark that is not a plain file.
    const why = "The change mark of this keyring entry, /home/u/.local/share/quorvelle/keyring-locks/entry-1f.last, is a FIFO; " +
      "nothing is changed in the keyring until it is moved away.";
    const keyring = await startUnansweredChange(action);
    await waitFor(() => expect(statusText()).toBe(action === "save" ? KEYRING_TEXTS.savePending : KEYRING_TEXTS.deletePending));

    keyring.settle(action === "save" ? savedKey(keyring) : "apikey-w", "unknown", why);
    await waitFor(() => expect(alertText()).toBe(lateUnknownText({ action, name: "Work", error: why })), FOLLOWS);
    expect(alertText()).toContain("is not known.");
    expect(statusText()).toBe("");
  });

  it("a removal the back end refuses shows its sentence, not \"try again\"", async () => {
    const keyring = new FakeKeyring("available", { "apikey-w": WORK });
    keyring.shell.on("secrets_delete", { success: false, error: KEYRING_TEXTS.dismissed });
    renderTab();
    await waitFor(() => expect(line("Work")).not.toBeNull());
    startRemove("Work");
    await waitFor(() => expect(alertText()).toBe(KEYRING_TEXTS.dismissed));
    expect(line("Work")).not.toBeNull();
  });
});
