// A modal over the whole document running an account's sign-in command in a
// terminal view; closing it ends that terminal.
import { useEffect, useRef } from "react";
import { usePagePortal } from "../../components/PagePortal";
import { desktopApi } from "../../bridge/desktopBridge";
import { IconButton } from "../../components/Button";
import { TerminalView } from "../../terminal/TerminalView";

export interface AccountTerminal {
  id: string;
  command: string;
  label: string;
}

export function AccountTerminalDialog({ terminal, onClose }: { terminal: AccountTerminal; onClose(): void }) {
  const portal = usePagePortal();
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    close.current?.focus();
  }, [terminal.id]);
  const closeDialog = () => {
    desktopApi()?.terminal.kill(terminal.id).catch(() => {});
    onClose();
  };
  return portal(
    <div className="qv-dialog-backdrop">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={`Sign-in: ${terminal.label}`}
        className="qv-account-terminal"
        onKeyDown={(e) => {
          if (e.key === "Escape" && e.target === close.current) closeDialog();
        }}
      >
        <div className="qv-account-terminal__header">
          <span>{terminal.label}</span>
          <IconButton ref={close} icon="close" label="Close" onClick={closeDialog} />
        </div>
        <div className="qv-account-terminal__body">
          <TerminalView id={terminal.id} command={terminal.command} label={terminal.label} />
        </div>
      </div>
    </div>,
  );
}
