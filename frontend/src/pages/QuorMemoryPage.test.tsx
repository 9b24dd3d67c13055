import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { installFakeShell } from "../test/fakeShell";
import { MemoryFiles } from "../test/memoryFiles";
import QuorMemoryPage, { MEMORY_DIR_KEY } from "./QuorMemoryPage";

const show = () => render(<MemoryRouter useTransitions={false}><QuorMemoryPage /></MemoryRouter>);

describe("QuorMemoryPage", () => {
  it("grants the workspace folder, initialises the hub and draws its three notes", async () => {
    const user = userEvent.setup();
    const shell = installFakeShell().on("dialog_register_directory", { success: true });
    const files = new MemoryFiles().attach(shell);
    useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    show();
    await screen.findByText("No .quormemory hub found");
    expect(shell.callsOf("dialog_register_directory")).toEqual([{ dirPath: "/p" }]);
    await user.click(screen.getByRole("button", { name: "Initialize QuorMemory" }));
    const graph = await screen.findByRole("application", { name: /^QuorMemory knowledge graph\./ });
    expect(files.files.size).toBe(3);
    expect(within(graph).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Welcome to QuorMemory. 1 backlink, 2 links.",
      "Getting Started. 2 backlinks, 2 links.",
      "Wikilinks. 2 backlinks, 1 link.",
    ]);
    expect(screen.getByText(/3 notes · 5 links/)).toBeTruthy();

    await user.type(screen.getByRole("searchbox", { name: "Search memories by title" }), "  WIKI ");
    expect(screen.getByText(/1 match$/)).toBeTruthy();
    const dimmed = within(graph).getAllByRole("button").map((b) => b.getAttribute("opacity"));
    expect(dimmed).toEqual(["0.18", "0.18", "1"]);

    await user.click(within(graph).getByRole("button", { name: /^Wikilinks\./ }));
    const panel = screen.getByRole("complementary", { name: "Details for Wikilinks" });
    expect(within(panel).getByText("Links (1)")).toBeTruthy();
    expect(within(panel).getByText("Backlinks (2)")).toBeTruthy();
    // A listed note selects it; a reload keeps a selection whose note still exists.
    await user.click(within(panel).getAllByRole("button", { name: "Getting Started" })[0]);
    expect(screen.getByRole("complementary", { name: "Details for Getting Started" })).toBeTruthy();
    files.files.delete("/p/.quormemory/wikilinks.md");
    await user.click(screen.getByRole("button", { name: "Reload graph from disk" }));
    await waitFor(() => expect(screen.getByText(/2 notes · 2 links/)).toBeTruthy());
    expect(screen.getByRole("complementary", { name: "Details for Getting Started" })).toBeTruthy();
  });

  it("the details panel shows the title, file, orphan badge, links and backlinks, and closes", async () => {
    const user = userEvent.setup();
    const shell = installFakeShell().on("dialog_register_directory", { success: true });
    new MemoryFiles()
      .put("/p/.quormemory/ideas.md", "# Brainstorm\n\nSee [[Plan]].\n")
      .put("/p/.quormemory/plan.md", "# Plan\n")
      .put("/p/.quormemory/alone.md", "No heading, no links.\n")
      .attach(shell);
    useWorkspaceStore.getState().createWorkspace("proj", 0, "/p");
    show();
    const graph = await screen.findByRole("application", { name: /^QuorMemory knowledge graph\./ });
    const details = async (node: RegExp, title: string) => {
      await user.click(within(graph).getByRole("button", { name: node }));
      const panel = screen.getByRole("complementary", { name: `Details for ${title}` });
      return Array.from(panel.querySelectorAll("h2, p, h3, li, .qv-badge"), (e) => e.textContent);
    };
    expect(await details(/^alone\./, "alone")).toEqual(["alone", "alone.mdOrphan", "Orphan", "Links (0)", "No outgoing links.", "Backlinks (0)", "No backlinks."]);
    expect(await details(/^Brainstorm\./, "Brainstorm")).toEqual(["Brainstorm", "ideas.md", "Links (1)", "Plan", "Backlinks (0)", "No backlinks."]);
    expect(await details(/^Plan\./, "Plan")).toEqual(["Plan", "plan.md", "Links (0)", "No outgoing links.", "Backlinks (1)", "Brainstorm"]);
    await user.click(screen.getByRole("button", { name: "Close details panel" }));
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("shows a failed load and a failed initialisation with the back end's text", async () => {
    const user = userEvent.setup();
    const shell = installFakeShell().on("dialog_register_directory", { success: false });
    localStorage.setItem(MEMORY_DIR_KEY, "/stored");
    new MemoryFiles().attach(shell);
    shell.on("file_mkdir", { success: false, error: "Access to this path is not allowed" });
    show();
    await user.click(await screen.findByRole("button", { name: "Initialize QuorMemory" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not initialize QuorMemory: Access to this path is not allowed",
    );

    shell.on("file_exists", { success: true, exists: true }).reject("file_list", "Access to this path is not allowed");
    await user.click(screen.getByRole("button", { name: "Reload graph from disk" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Failed to load QuorMemory: Access to this path is not allowed"),
    );
  });

  it("offers the folder choice without a folder and keeps the chosen one", async () => {
    const user = userEvent.setup();
    const shell = installFakeShell()
      .on("dialog_register_directory", { success: true })
      .on("dialog_open_directory", { canceled: false, filePaths: ["/chosen"] });
    new MemoryFiles().put("/chosen/.quormemory/empty.txt", "").attach(shell);
    show();
    expect(screen.getByText("QuorMemory", { selector: ".qv-empty__title" })).toBeTruthy();
    await user.click(screen.getAllByRole("button", { name: "Choose folder" })[1]);
    await screen.findByText("Your .quormemory hub is empty");
    expect(localStorage.getItem(MEMORY_DIR_KEY)).toBe("/chosen");
    expect(screen.getByRole("button", { name: "Change folder" })).toBeTruthy();
  });
});
