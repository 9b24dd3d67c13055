import { useRef, useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { useUiStore } from "../stores/uiStore";
import { useWorkspaceStore } from "../stores/workspaceStore";

export function closeMessage(count: number, editorDirty = false): string {
  const running = `${count} terminal${count === 1 ? "" : "s"} still running. All processes will be terminated.`;
  return editorDirty ? `${running} Unsaved changes in the editor will be lost.` : running;
}

/** Asks before the window closes while processes run. */
export function CloseDialog() {
  const open = useUiStore((s) => s.closeConfirmOpen);
  const count = useUiStore((s) => s.runningCount);
  const editorDirty = useUiStore((s) => s.editorDirty);
  const closeRef = useRef<HTMLButtonElement>(null);
  const [closing, setClosing] = useState(false);
  const cancel = () => useUiStore.getState().hideCloseConfirm();

  const confirm = async () => {
    setClosing(true);
    try {
      await useWorkspaceStore.getState().killAll();
      await desktopApi()?.window.confirmClose();
    } catch {
      // The back end stops every process on close in any case.
    } finally {
      setClosing(false);
      useUiStore.getState().hideCloseConfirm();
    }
  };

  return (
    <Dialog open={open} onClose={cancel} role="alertdialog" title="Close Application?" description={closeMessage(count, editorDirty)}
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
