import { useId, useRef, useState, type KeyboardEvent } from "react";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { SegmentedControl } from "../components/SegmentedControl";
import { EmptyState } from "../components/Badge";
import { buildSshCommand, sshTargetProblem } from "./ssh";

type Tab = "quick" | "config" | "saved";
type AuthMethod = "keys" | "password" | "keyfile" | "config";

const TABS: Array<{ id: Tab; label: string }> = [
  { id: "quick", label: "Quick Connect" },
  { id: "config", label: "SSH Config" },
  { id: "saved", label: "Saved" },
];

const AUTH: Array<{ value: AuthMethod; label: string }> = [
  { value: "keys", label: "SSH Keys" },
  { value: "password", label: "Password" },
  { value: "keyfile", label: "Key File" },
  { value: "config", label: "SSH Config" },
];

export interface SshDialogProps {
  open: boolean;
  /** Called with the whole ssh command line (remote command included). */
  onConnect(command: string): void;
  onCancel(): void;
}

/** The SSH connection dialog as the title bar uses it (no saved or configured hosts). */
export function SshDialog({ open, onConnect, onCancel }: SshDialogProps) {
  const id = useId();
  const hostRef = useRef<HTMLInputElement>(null);
  const [tab, setTab] = useState<Tab>("quick");
  const [host, setHost] = useState("");
  const [port, setPort] = useState("22");
  const [username, setUsername] = useState("");
  const [auth, setAuth] = useState<AuthMethod>("keys");
  const [post, setPost] = useState("");
  const [remember, setRemember] = useState(false);
  const canConnect = !sshTargetProblem({ host, username });

  const onTabKey = (e: KeyboardEvent) => {
    const at = TABS.findIndex((t) => t.id === tab);
    const next: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 };
    if (!(e.key in next)) return;
    e.preventDefault();
    const n = (next[e.key] + TABS.length) % TABS.length;
    setTab(TABS[n].id);
    (e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')[n])?.focus();
  };

  const connect = () => {
    if (!canConnect) return;
    onConnect(buildSshCommand({ host, port, username, postConnectCommand: post }));
  };

  return (
    <Dialog open={open} onClose={onCancel} title="SSH Connection" description="Open a terminal on a remote machine."
      closeLabel="Close SSH connection dialog" initialFocus={hostRef}>
      <div role="tablist" aria-label="Connection method" className="qv-tabs" onKeyDown={onTabKey}>
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" id={`${id}-tab-${t.id}`} aria-controls={`${id}-panel-${t.id}`}
            aria-selected={tab === t.id} tabIndex={tab === t.id ? 0 : -1} className="qv-tabs__tab" onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${id}-panel-quick`} aria-labelledby={`${id}-tab-quick`} hidden={tab !== "quick"}>
        <form className="qv-form" onSubmit={(e) => { e.preventDefault(); connect(); }}>
          <label className="qv-field">
            <span className="qv-field__label">Host</span>
            <input ref={hostRef} className="qv-input" value={host} placeholder="server.example.com"
              onChange={(e) => setHost(e.target.value)} autoComplete="off" spellCheck={false} />
          </label>
          <div className="qv-form__row">
            <label className="qv-field">
              <span className="qv-field__label">Port</span>
              <input className="qv-input" value={port} placeholder="22" inputMode="numeric"
                onChange={(e) => setPort(e.target.value.replace(/\D/g, ""))} />
            </label>
            <label className="qv-field">
              <span className="qv-field__label">Username</span>
              <input className="qv-input" value={username} placeholder="root" autoComplete="off" spellCheck={false}
                onChange={(e) => setUsername(e.target.value)} />
            </label>
          </div>
          <div className="qv-field">
            <span className="qv-field__label">Authentication</span>
            <SegmentedControl<AuthMethod> label="Authentication method" options={AUTH} value={auth} onChange={setAuth} />
            <span className="qv-field__hint">
              Tries your OS ssh-agent first. Encrypted keys without a loaded agent identity will prompt for a passphrase — never asks you to weaken the key.
            </span>
          </div>
          <div className="qv-field">
            <label className="qv-field__label" htmlFor={`${id}-post`}>Post-connect command (optional)</label>
            <input id={`${id}-post`} className="qv-input qv-input--mono" value={post}
              placeholder="e.g. tmux attach -t dev || tmux new -s dev" aria-describedby={`${id}-post-hint`}
              onChange={(e) => setPost(e.target.value)} spellCheck={false} />
            <span id={`${id}-post-hint`} className="qv-field__hint">Runs automatically once the shell is ready.</span>
          </div>
          <div className="qv-form__actions">
            <label className="qv-checkbox">
              <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
              Remember this host
            </label>
            <Button type="submit" variant="primary" disabled={!canConnect}>Connect</Button>
          </div>
        </form>
      </div>
      <div role="tabpanel" id={`${id}-panel-config`} aria-labelledby={`${id}-tab-config`} hidden={tab !== "config"}>
        <EmptyState title="No hosts found in ~/.ssh/config">Add Host entries to your SSH config to see them here.</EmptyState>
      </div>
      <div role="tabpanel" id={`${id}-panel-saved`} aria-labelledby={`${id}-tab-saved`} hidden={tab !== "saved"}>
        <EmptyState title="No saved connections">Check "Remember this host" when connecting to save it here.</EmptyState>
      </div>
    </Dialog>
  );
}
