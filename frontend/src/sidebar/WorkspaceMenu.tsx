// The workspace menu: new session, pin, reveal, copy path, worktrees, rename,
// remove from list and delete, each with its own view where it asks first.
import { useState } from "react";
import { useNavigate } from "react-router";
import { invoke, rejectionText } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { useProductSessionStore } from "../stores/productSessionStore";
import { closeSlotTerminals, useWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { workspaceFolder } from "../stores/folders";
import { FloatingMenu, MenuAction } from "./FloatingMenu";
import { isValidBranchName, worktreePaths } from "./model";

export const WORKSPACE_MENU_TEXTS = {
  reveal: "Could not open this folder in the file manager.",
  copy: "Could not copy the path.",
  worktrees: "Could not read or create worktrees. Check Git, the repository, and whether the branch already exists.",
  hasSessions: "Close the Swarm and Canvas sessions in this workspace first.",
  deleteFailed: "Could not delete this workspace.",
} as const;

type View = "menu" | "rename" | "remove" | "delete" | "worktrees";

export function WorkspaceMenu({ workspace, at, onClose, onNewSession }: {
  workspace: Workspace;
  at: { x: number; y: number };
  onClose(): void;
  onNewSession(): void;
}) {
  const navigate = useNavigate();
  const [view, setView] = useState<View>("menu");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [name, setName] = useState(workspace.name);
  const [branch, setBranch] = useState("");
  const [worktrees, setWorktrees] = useState<string[] | null>(null);
  const folder = workspaceFolder(workspace);
  const store = () => useWorkspaceStore.getState();

  const go = (v: View) => {
    setError("");
    setView(v);
  };

  const run = async (work: () => Promise<void>, failure: (err: unknown) => string) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (err) {
      setError(failure(err));
    } finally {
      setBusy(false);
    }
  };

  const reveal = () => run(async () => {
    await invoke("project_reveal", { path: folder });
    onClose();
  }, () => WORKSPACE_MENU_TEXTS.reveal);

  const copyPath = () => run(async () => {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(folder);
    onClose();
  }, () => WORKSPACE_MENU_TEXTS.copy);

  const loadWorktrees = (branchName?: string) => run(async () => {
    const reply = await invoke<unknown>("project_worktrees", branchName ? { path: folder, branch: branchName } : { path: folder });
    if (typeof reply !== "string") throw new Error("unexpected reply");
    setWorktrees(worktreePaths(reply));
    if (branchName) setBranch("");
  }, () => WORKSPACE_MENU_TEXTS.worktrees);

  const deleteWorkspace = () => {
    if (useProductSessionStore.getState().sessions.some((s) => s.workspaceId === workspace.id)) {
      setError(WORKSPACE_MENU_TEXTS.hasSessions);
      return;
    }
    void run(async () => {
      await closeSlotTerminals(workspace.id, workspace.slots.map((s) => s.id));
      store().deleteWorkspace(workspace.id);
      onClose();
      navigate("/");
    }, (err) => rejectionText(err, WORKSPACE_MENU_TEXTS.deleteFailed));
  };

  const errorLine = error ? <p className="qv-alert-line" role="alert">{error}</p> : null;
  const label = `${workspace.name} actions`;
  const common = { kind: "workspace" as const, at, title: workspace.name, label, busy, onClose, view };

  if (view === "menu") {
    return (
      <FloatingMenu {...common} role="menu">
        <MenuAction onClick={() => { onClose(); onNewSession(); }}>New Session…</MenuAction>
        <MenuAction onClick={() => { store().toggleWorkspacePin(workspace.id); onClose(); }}>
          {workspace.isPinned ? "Unpin from Top" : "Pin to Top"}
        </MenuAction>
        <MenuAction disabled={!folder || busy} onClick={() => void reveal()}>Reveal in File Explorer</MenuAction>
        <MenuAction disabled={!folder || busy} onClick={() => void copyPath()}>Copy Path</MenuAction>
        <MenuAction disabled={!folder || busy} onClick={() => { go("worktrees"); void loadWorktrees(); }}>Worktrees…</MenuAction>
        <MenuAction onClick={() => go("rename")}>Rename…</MenuAction>
        <MenuAction note="Keeps project files and sessions." onClick={() => go("remove")}>Remove from list…</MenuAction>
        <MenuAction danger onClick={() => go("delete")}>Delete workspace…</MenuAction>
        {errorLine}
      </FloatingMenu>
    );
  }

  if (view === "rename") {
    return (
      <FloatingMenu {...common} role="dialog">
        <form className="qv-floating-menu__form" onSubmit={(e) => {
          e.preventDefault();
          if (name.trim() === "") return;
          store().renameWorkspace(workspace.id, name.trim());
          onClose();
        }}>
          <label className="qv-field">
            <span className="qv-field__label">Workspace name</span>
            <input className="qv-input" value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="qv-floating-menu__actions">
            <Button size="sm" onClick={() => go("menu")}>Back</Button>
            <Button size="sm" variant="primary" type="submit" disabled={name.trim() === ""}>Save name</Button>
          </div>
        </form>
      </FloatingMenu>
    );
  }

  if (view === "remove") {
    return (
      <FloatingMenu {...common} role="dialog">
        <p className="qv-floating-menu__text">
          Hide this folder from the sidebar? Files and session configurations are preserved. Add the same folder again to restore it.
        </p>
        <div className="qv-floating-menu__actions">
          <Button size="sm" onClick={() => go("menu")}>Back</Button>
          <Button size="sm" variant="primary" onClick={() => { store().archiveWorkspace(workspace.id, true); onClose(); }}>
            Remove from list
          </Button>
        </div>
      </FloatingMenu>
    );
  }

  if (view === "delete") {
    return (
      <FloatingMenu {...common} role="dialog">
        <p className="qv-floating-menu__text">
          Delete this workspace and close its terminals? Project files are kept. Close any Swarm or Canvas sessions first.
        </p>
        {errorLine}
        <div className="qv-floating-menu__actions">
          <Button size="sm" disabled={busy} onClick={() => go("menu")}>Back</Button>
          <Button size="sm" variant="danger" disabled={busy} onClick={deleteWorkspace}>
            {busy ? "Closing terminals…" : "Delete workspace"}
          </Button>
        </div>
      </FloatingMenu>
    );
  }

  const branchOk = isValidBranchName(branch);
  return (
    <FloatingMenu {...common} role="dialog">
      {busy && <p role="status" className="qv-floating-menu__text">Working…</p>}
      {worktrees && (
        <ul className="qv-floating-menu__list" aria-label="Worktrees">
          {worktrees.map((p) => <li key={p} title={p}>{p}</li>)}
        </ul>
      )}
      <form className="qv-floating-menu__form" onSubmit={(e) => {
        e.preventDefault();
        if (!busy && branchOk) void loadWorktrees(branch);
      }}>
        <label className="qv-field">
          <span className="qv-field__label">New branch</span>
          <input className="qv-input qv-input--mono" value={branch} placeholder="feature-name" spellCheck={false}
            onChange={(e) => setBranch(e.target.value)} />
          <span className="qv-field__hint">Creates a worktree in .worktrees/{branch || "feature-name"} within this project.</span>
        </label>
        {errorLine}
        <div className="qv-floating-menu__actions">
          <Button size="sm" onClick={() => go("menu")}>Back</Button>
          <Button size="sm" variant="primary" type="submit" disabled={busy || !branchOk}>Create worktree</Button>
        </div>
      </form>
    </FloatingMenu>
  );
}
