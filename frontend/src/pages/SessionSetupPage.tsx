// Session setup: pick or create a workspace (a folder), then choose in the
// "New session" dialog what to start there.
import { useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Icon } from "../components/Icon";
import { SystemFolderToggle, WorkspaceSidebar, useSidebarCallbacks } from "../sidebar/WorkspaceSidebar";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { isSystemFolder, lastSegment, pickedFolder, sameFolder, workspaceFolder } from "../stores/folders";
import { NewSessionDialog, type SetupProduct } from "../home/NewSessionDialog";
import "../home/home.css";

export const SETUP_TEXTS = {
  noPicker: "The folder picker is unavailable.",
  limit: "Workspace limit reached. Select an existing workspace.",
  failed: "Could not create the workspace.",
} as const;

/** Product a `/sessions/new` query asks for: anything unknown means QuorSpace. */
export function setupProductFromQuery(value: string | null): SetupProduct {
  return value === "quorswarm" || value === "didevidido" ? value : "quorspace";
}

const STEPS = ["Workspace", "Session", "Configure"] as const;

export default function SessionSetupPage({ product: routeProduct, createOnly }: { product?: SetupProduct; createOnly?: boolean }) {
  const navigate = useNavigate();
  const callbacks = useSidebarCallbacks();
  const [params] = useSearchParams();
  const product = routeProduct ?? setupProductFromQuery(params.get("product"));
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [picking, setPicking] = useState(false);
  const [showSystem, setShowSystem] = useState(false);
  const pickingRef = useRef(false);

  const withFolder = workspaces.filter((w) => !w.isArchived && workspaceFolder(w) !== "");
  const systemCount = withFolder.filter(isSystemFolder).length;
  const rows = showSystem ? withFolder : withFolder.filter((w) => !isSystemFolder(w));

  const select = (id: string) => {
    const store = useWorkspaceStore.getState();
    store.archiveWorkspace(id, false);
    store.switchWorkspace(id);
    setSelected(id);
  };

  const pick = async () => {
    if (pickingRef.current) return;
    setError("");
    const api = desktopApi();
    if (!api) {
      setError(SETUP_TEXTS.noPicker);
      return;
    }
    pickingRef.current = true;
    setPicking(true);
    try {
      const folder = pickedFolder(await api.dialog.openDirectory());
      if (!folder) return;
      const store = useWorkspaceStore.getState();
      let id = store.workspaces.find((w) => sameFolder(workspaceFolder(w), folder))?.id ?? "";
      if (!id) id = store.createWorkspace(lastSegment(folder) || folder, 0, folder);
      if (!id) {
        setError(SETUP_TEXTS.limit);
        return;
      }
      select(id);
    } catch (err) {
      setError(rejectionText(err, SETUP_TEXTS.failed));
    } finally {
      pickingRef.current = false;
      setPicking(false);
    }
  };

  return (
    <div className="qv-page-with-sidebar" data-page="SessionSetup" data-product={product}>
      <WorkspaceSidebar {...callbacks} />
      <main className="qv-setup">
        <ol className="qv-setup__steps" aria-label="Steps">
          {STEPS.map((s, i) => <li key={s} aria-current={i === 0 ? "step" : undefined}>{s}</li>)}
        </ol>
        <Button variant="ghost" size="sm" icon="arrowLeft" className="qv-setup__back" onClick={() => navigate("/")}>Back to home</Button>
        <h1 className="qv-setup__title">{createOnly ? "Create a workspace" : "Choose a workspace first"}</h1>
        <p className="qv-setup__text">
          Your folder is the home for terminals, Swarms and Canvases. Every session appears beneath its workspace in the sidebar.
        </p>
        <Button variant="primary" icon="folderOpen" onClick={() => void pick()} aria-busy={picking || undefined}>
          {picking ? "Opening folder…" : "Create workspace from folder"}
        </Button>
        {error && <p className="qv-alert-line qv-setup__error" role="alert"><Icon name="alert" size={14} /> {error}</p>}
        {withFolder.length > 0 && (
          <section className="qv-setup__workspaces" aria-label="Your workspaces">
            <h2 className="qv-setup__subtitle">Your workspaces</h2>
            <ul>
              {rows.map((w) => (
                <li key={w.id}>
                  <button type="button" className="qv-setup__workspace" onClick={() => select(w.id)}>
                    <Icon name="folder" size={16} />
                    <span className="qv-setup__workspace-name">{w.name}</span>
                    <span className="qv-setup__workspace-path">{workspaceFolder(w)}</span>
                  </button>
                </li>
              ))}
            </ul>
            {systemCount > 0 && <SystemFolderToggle count={systemCount} shown={showSystem} onToggle={() => setShowSystem((v) => !v)} />}
          </section>
        )}
      </main>
      {selected && <NewSessionDialog workspaceId={selected} initialProduct={product} onClose={() => setSelected(null)} />}
    </div>
  );
}
