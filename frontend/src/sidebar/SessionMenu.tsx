// The terminal-session menu: rename the group, or close all its terminals.
import { useState } from "react";
import { rejectionText } from "../bridge/desktopBridge";
import { Button } from "../components/Button";
import { closeSlotTerminals, useWorkspaceStore } from "../stores/workspaceStore";
import { FloatingMenu, MenuAction } from "./FloatingMenu";
import type { TerminalGroup } from "./model";

export const CLOSE_SESSION_FAILED = "Could not close this session.";

export function SessionMenu({ workspaceId, group, at, onClose }: {
  workspaceId: string;
  group: TerminalGroup;
  at: { x: number; y: number };
  onClose(): void;
}) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(group.title);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  // The group as the store holds it now (terminals may have closed meanwhile).
  const left = useWorkspaceStore((s) => s.workspaces.find((w) => w.id === workspaceId)?.slots
    .filter((x) => group.slots.some((g) => g.id === x.id)).length ?? 0);
  const n = group.slots.length;

  const close = async () => {
    setBusy(true);
    setError("");
    try {
      await closeSlotTerminals(workspaceId, group.slots.map((s) => s.id));
      onClose();
    } catch (err) {
      setError(rejectionText(err, CLOSE_SESSION_FAILED));
    } finally {
      setBusy(false);
    }
  };

  const common = { kind: "session" as const, at, title: group.title, label: "Session actions", busy, onClose };
  if (renaming) {
    return (
      <FloatingMenu {...common} role="dialog" view="rename">
        <form className="qv-floating-menu__form" onSubmit={(e) => {
          e.preventDefault();
          const title = name.trim();
          if (title === "") return;
          for (const s of group.slots) useWorkspaceStore.getState().updateSlot(workspaceId, s.id, { title });
          onClose();
        }}>
          <label className="qv-field">
            <span className="qv-field__label">Session name</span>
            <input className="qv-input" value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
          </label>
          <div className="qv-floating-menu__actions">
            <Button size="sm" onClick={() => setRenaming(false)}>Cancel</Button>
            <Button size="sm" variant="primary" type="submit" disabled={name.trim() === ""}>Save name</Button>
          </div>
        </form>
      </FloatingMenu>
    );
  }
  return (
    <FloatingMenu {...common} role="menu" view="menu">
      <MenuAction disabled={busy || left === 0} onClick={() => setRenaming(true)}>Rename Session…</MenuAction>
      <MenuAction danger disabled={busy || left === 0} onClick={() => void close()}>
        {busy ? "Closing…" : `Close Session (${n} ${n === 1 ? "pane" : "panes"})`}
      </MenuAction>
      {error && <p className="qv-alert-line" role="alert">{error}</p>}
    </FloatingMenu>
  );
}
