import { useEffect, useRef } from "react";
import { matchPath, useLocation, useNavigate } from "react-router";
import { pagePath } from "./pageTable";
import { SegmentedControl } from "../components/SegmentedControl";
import { useWorkspaceModeStore, type WorkspaceMode } from "../stores/workspaceModeStore";
import { useWorkspaceStore, type Workspace } from "../stores/workspaceStore";
import { modeForPath } from "./routing";

const OPTIONS: Array<{ value: WorkspaceMode; label: string }> = [
  { value: "agent", label: "Agent" },
  { value: "code", label: "Code" },
  { value: "thread", label: "Thread" },
];

const usable = (w: Workspace | undefined): w is Workspace => !!w && !w.isArchived && w.slots.length > 0;

/** Where Code mode goes back to: the remembered workspace, else the active one, when usable. */
export function codeTarget(workspaces: Workspace[], rememberedId: string | null, activeId: string | null): string | undefined {
  const remembered = workspaces.find((w) => w.id === rememberedId);
  if (usable(remembered)) return remembered.id;
  const active = workspaces.find((w) => w.id === activeId);
  return usable(active) ? active.id : undefined;
}

export function ModeSwitch() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const activeId = useWorkspaceStore((s) => s.activeWorkspaceId);
  const remembered = useRef<string | null>(null);
  const pathMode = modeForPath(pathname);

  useEffect(() => {
    if (pathMode && pathMode !== useWorkspaceModeStore.getState().lastMode)
      useWorkspaceModeStore.getState().setLastMode(pathMode);
  }, [pathMode]);

  useEffect(() => {
    const workspace = pagePath("workspace");
    const m = matchPath({ path: `${workspace}/:id`, end: false }, pathname);
    if (m?.params.id) remembered.current = m.params.id;
    else if (pathname === workspace) remembered.current = activeId;
  }, [pathname, activeId]);

  const select = (mode: WorkspaceMode) => {
    if (mode === "agent") return navigate(pagePath("agent"));
    if (mode === "thread") return navigate(pagePath("chat"));
    const { workspaces, activeWorkspaceId } = useWorkspaceStore.getState();
    const target = codeTarget(workspaces, remembered.current, activeWorkspaceId);
    navigate(target ? `${pagePath("workspace")}/${encodeURIComponent(target)}` : `${pagePath("sessionSetup")}?product=quorspace`);
  };

  // Pages without a mode (home, settings, board, ...) show no switch; it stays
  // mounted so the workspace Code mode returns to is still remembered.
  if (!pathMode) return null;
  return <SegmentedControl<WorkspaceMode> label="Workspace mode" options={OPTIONS} value={pathMode} onChange={select} />;
}
