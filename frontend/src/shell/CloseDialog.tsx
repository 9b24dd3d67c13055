import { useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";

/** `byAgents`: how many of the terminals agents opened through MCP; they show in no workspace, so the text names them. */
export function closeMessage(count: number, editorDirty = false, byAgents = 0): string {
  const agents = byAgents > 0 ? `, ${byAgents} of them opened by ${byAgents === 1 ? "an agent" : "agents"}` : "";
  const running = `${count} terminal${count === 1 ? "" : "s"} still running${agents}. All processes will be terminated.`;
  return editorDirty ? `${running} Unsaved changes in the editor will be lost.` : running;
}

/** Asks before the window closes while processes run. */
export function CloseDialog() {
  const open = useUiStore((s) => s.closeConfirmOpen);
  const count = useUiStore((s) => s.runningCount);
  const byAgents = useUiStore((s) => s.agentTerminalCount);
  const editorDirty = useUiStore((s) => s.editorDirty);
  const closeRef = useRef<HTMLButtonElement>(null);
  const [closing, setClosing] = useState(false);
  const cancel = () => useUiStore.getState().hideCloseConfirm();

  const confirm = async () => {
    setClosing(true);
    useUiStore.getState().setClosing(true);
    try {
      await useWorkspaceStore.getState().killAll();
      await desktopApi()?.window.confirmClose();
    } catch {
      // The back end stops every process on close in any case.
      useUiStore.getState().setClosing(false);
    } finally {
      setClosing(false);
      useUiStore.getState().hideCloseConfirm();
    }
  };

  return (
    <Dialog open={open} onClose={cancel} role="alertdialog" title="Close Application?" description={closeMessage(count, editorDirty, byAgents)}
      closeLabel="Dismiss"
      initialFocus={closeRef}
      footer={
        <>
          <Button variant="ghost" onClick={cancel}>Cancel</Button>
          <Button ref={closeRef} variant="danger" onClick={confirm} disabled={closing}>Close</Button>
        </>
      } />
  );
}
