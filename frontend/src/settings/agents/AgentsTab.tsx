// The Agents settings tab: CLI accounts and subscriptions, agent preferences,
// the agent CLIs with their installs and updates, hooks, resources, swarm
// guardrails and the custom agent definitions.
import { useEffect, useRef, useState } from "react";
import { desktopApi } from "../../bridge/desktopBridge";
import { Button, IconButton } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { Menu } from "../../components/Menu";
import { randomUuid } from "../../lib/uuid";
import { SHELL_DID_NOT_ANSWER, updateAvailable, useAgentCliStore, type CliStatus } from "../../stores/agentCliStore";
import { SWARM_TIME_BUDGET_CHOICES, useAgentSettingsStore, type AgentSettings } from "../../stores/agentSettingsStore";
import { cliLabel } from "../../swarm/swarmModel";
import { SettingsCard, SettingsGroupHeading, SettingsRow, SettingsSwitch } from "../../components/SettingsControls";
import { AccountTerminalDialog, type AccountTerminal } from "./AccountTerminalDialog";
import { CustomAgentsSection } from "./CustomAgents";
import { defaultProfileOf, DEFAULT_PROFILE, useExtensionLibraryStore, type Vendor } from "./extensionLibraryStore";
import { installedBadge, modelsLine, updateBadge, updatesCountBadge } from "./texts";
import "./agents.css";

export const VENDOR_NAMES: Record<Vendor, string> = { codex: "Codex", claude: "Claude" };

export function VendorMark({ vendor }: { vendor: Vendor }) {
  return (
    <span className="qv-vendor-mark" aria-hidden="true">
      {vendor === "codex" ? <Icon name="code" size={14} /> : "✳"}
    </span>
  );
}

type OpenTerminal = (command: string, label: string) => void;

function AccountRow({ vendor, id, name, isDefault, onTerminal }: {
  vendor: Vendor; id: string; name: string; isDefault: boolean; onTerminal: OpenTerminal;
}) {
  const busy = useExtensionLibraryStore((s) => s.busy);
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const display = VENDOR_NAMES[vendor];
  const command = (action: string) => `quorvelle-profile:${vendor}:${id}:${action}`;
  return (
    <div className="qv-settings-row">
      <VendorMark vendor={vendor} />
      <div className="qv-settings-row__text">
        <h4 className="qv-settings-row__title">
          {name}
          {isDefault && <span className="qv-pill qv-pill--accent">Default</span>}
        </h4>
        <p className="qv-settings-row__description">
          {id === DEFAULT_PROFILE ? `Whatever ${display} is signed in on this computer.` : "Separate sign-in, settings, plugins and session history."}
        </p>
      </div>
      <div className="qv-settings-row__control">
        {!isDefault && (
          <Button size="sm" disabled={busy} onClick={() => void useExtensionLibraryStore.getState().setDefault(vendor, id)}>
            Set default
          </Button>
        )}
        <Button size="sm" onClick={() => onTerminal(command("login"), `${name}: Sign in`)}>Sign in</Button>
        <IconButton ref={menuButton} icon="more" label={`Actions for ${name}`} aria-haspopup="menu" aria-expanded={menuOpen}
          onClick={() => setMenuOpen((o) => !o)} />
        <Menu
          open={menuOpen}
          anchorRef={menuButton}
          label={`Actions for ${name}`}
          onClose={(returnFocus) => {
            setMenuOpen(false);
            if (returnFocus) menuButton.current?.focus();
          }}
          items={[
            { key: "status", label: "Check sign-in", onSelect: () => {
              setMenuOpen(false);
              menuButton.current?.focus();
              onTerminal(command("status"), `${name}: Check sign-in`);
            } },
            { key: "logout", label: "Sign out", onSelect: () => {
              setMenuOpen(false);
              menuButton.current?.focus();
              onTerminal(command("logout"), `${name}: Sign out`);
            } },
          ]}
        />
      </div>
    </div>
  );
}

function AccountSection({ vendor, onTerminal }: { vendor: Vendor; onTerminal: OpenTerminal }) {
  const profiles = useExtensionLibraryStore((s) => s.profiles);
  const defaults = useExtensionLibraryStore((s) => s.defaults);
  const busy = useExtensionLibraryStore((s) => s.busy);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const display = VENDOR_NAMES[vendor];
  const current = defaultProfileOf(defaults, vendor);
  const rows = [
    { id: DEFAULT_PROFILE, name: `${display} CLI sign-in` },
    ...profiles.filter((p) => p.provider === vendor).map((p) => ({ id: p.id, name: p.name })),
  ];
  const submit = async () => {
    if (await useExtensionLibraryStore.getState().addProfile(vendor, name)) {
      setAdding(false);
      setName("");
    }
  };
  return (
    <section aria-label={`${display} accounts`}>
      <SettingsGroupHeading>{`${display} accounts`}</SettingsGroupHeading>
      <SettingsCard>
        {rows.map((r) => (
          <AccountRow key={r.id} vendor={vendor} id={r.id} name={r.name} isDefault={r.id === current} onTerminal={onTerminal} />
        ))}
        {adding ? (
          <form className="qv-settings-fields" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
            <input
              className="qv-input"
              aria-label="Account profile name"
              placeholder="Account name"
              maxLength={80}
              autoFocus
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
            <Button type="submit" size="sm" variant="primary" disabled={busy || name.trim() === ""}>Create account</Button>
            <Button size="sm" variant="ghost" onClick={() => { setAdding(false); setName(""); }}>Cancel</Button>
          </form>
        ) : (
          <div className="qv-settings-row">
            <Button size="sm" variant="ghost" icon="plus" onClick={() => setAdding(true)}>Add account</Button>
          </div>
        )}
      </SettingsCard>
      {vendor === "claude" && (
        <p className="qv-settings-note">
          Default accounts apply to new terminals and swarm agents. Sign-in opens the provider’s CLI; complete authentication in its browser flow. Existing sessions keep their account.
        </p>
      )}
    </section>
  );
}

function SubscriptionsSection({ onTerminal }: { onTerminal: OpenTerminal }) {
  const error = useExtensionLibraryStore((s) => s.error);
  const grok = (action: string, text: string) => (
    <Button size="sm" onClick={() => onTerminal(`quorvelle-subscription:grok:${action}`, `Grok: ${text}`)}>{text}</Button>
  );
  return (
    <section aria-label="Gemini & Grok subscriptions">
      <SettingsGroupHeading>Gemini &amp; Grok subscriptions</SettingsGroupHeading>
      <SettingsCard>
        <SettingsRow
          title="Gemini"
          description="Sign in with the Google account that holds your AI Pro or Ultra plan. In Gemini, use /auth to change accounts. Requires Gemini CLI."
        >
          <Button size="sm" onClick={() => onTerminal("quorvelle-subscription:gemini:login", "Gemini Google sign-in")}>Sign in with Google</Button>
        </SettingsRow>
        <SettingsRow
          title="Grok via Kilo"
          description={<>
            Connect xAI using the subscription OAuth option in Kilo. Requires a compatible Grok subscription and the Kilo CLI. API-key login is not used by this connection.
            <br />
            Use Show models, then copy an xai/grok model into the Agent or Thread model field.
          </>}
        >
          <span className="qv-button-group">
            {grok("login", "Connect subscription")}
            {grok("models", "Show models")}
            {grok("status", "Check connection")}
            {grok("logout", "Sign out")}
          </span>
        </SettingsRow>
      </SettingsCard>
      {error && <p role="alert" className="qv-settings-error">{error}</p>}
    </section>
  );
}

function SwitchRow({ title, description, field, pending }: {
  title: string; description: string; field: keyof AgentSettings; pending?: boolean;
}) {
  const value = useAgentSettingsStore((s) => s.settings[field]);
  return (
    <SettingsRow title={title} description={description} pending={pending}>
      {(ids) => (
        <SettingsSwitch {...ids} checked={value === true}
          onChange={(next) => useAgentSettingsStore.getState().updateSettings({ [field]: next })} />
      )}
    </SettingsRow>
  );
}

function CliRow({ status }: { status: CliStatus }) {
  const busy = useAgentCliStore((s) => s.busy[status.key]);
  const error = useAgentCliStore((s) => s.errors[status.key]);
  const models = useAgentCliStore((s) => s.models[status.key]);
  const latest = useAgentCliStore((s) => s.latest[status.key]);
  const label = cliLabel(status.key);
  const npm = status.install?.kind === "npm";
  const guide = status.install?.kind === "guide";
  const hasUpdate = updateAvailable(status, latest);
  const update = updateBadge(status, latest);
  const line = modelsLine(models);
  const installWord = status.installed ? "Update" : "Install";
  return (
    <div className="qv-settings-row" data-cli={status.key}>
      <div className="qv-settings-row__text">
        <h4 className="qv-settings-row__title">
          {label}
          <span className={`qv-pill${status.installed ? " qv-pill--good" : ""}`}>{installedBadge(status)}</span>
          {update && <span className="qv-pill qv-pill--accent">{update}</span>}
        </h4>
        <p className="qv-settings-row__description">
          <code>{status.program ?? status.key}</code>
          {" · "}
          {npm ? `npm · ${status.install?.target ?? ""}` : "Vendor installer"}
        </p>
        {line && <p className="qv-settings-row__description">{line}</p>}
        {status.installed && status.canListModels === false && (
          <p className="qv-settings-row__description">Pick the model inside the CLI; it cannot list its models.</p>
        )}
        {error && <p role="alert" className="qv-settings-error">{error}</p>}
      </div>
      <div className="qv-settings-row__control">
        {status.installed && status.canListModels && (
          <Button size="sm" disabled={busy !== undefined} aria-label={`Refresh ${label} models`}
            onClick={() => void useAgentCliStore.getState().listModels(status.key)}>
            {busy === "listing" ? "Loading…" : "Models"}
          </Button>
        )}
        {npm && (
          <Button size="sm" variant={!status.installed || hasUpdate ? "primary" : "secondary"} disabled={busy !== undefined}
            aria-label={`${installWord} ${label}`} onClick={() => void useAgentCliStore.getState().install(status.key)}>
            {busy === "installing" ? (status.installed ? "Updating…" : "Installing…") : installWord}
          </Button>
        )}
        {guide && (
          <Button size="sm" aria-label={`Open the ${label} install guide`}
            onClick={() => void desktopApi()?.window.openExternal(status.install?.target ?? "")?.catch(() => {})}>
            Install guide
          </Button>
        )}
      </div>
    </div>
  );
}

function AgentClisSection() {
  const statuses = useAgentCliStore((s) => s.statuses);
  const isChecking = useAgentCliStore((s) => s.isChecking);
  const isCheckingUpdates = useAgentCliStore((s) => s.isCheckingUpdates);
  const checkError = useAgentCliStore((s) => s.checkError);
  const latest = useAgentCliStore((s) => s.latest);
  const anyBusy = useAgentCliStore((s) => Object.keys(s.busy).length > 0);
  const updates = updatesCountBadge(statuses, latest);
  const canUpdateAll = statuses.some((s) => s.installed === true && s.install?.kind === "npm");
  useEffect(() => {
    if (useAgentCliStore.getState().statuses.length === 0) void useAgentCliStore.getState().refresh();
  }, []);
  const checking = isChecking || isCheckingUpdates;
  return (
    <section aria-labelledby="qv-agent-clis-heading">
      <SettingsGroupHeading id="qv-agent-clis-heading" action={
        <span className="qv-button-group">
          {updates && <span className="qv-pill qv-pill--accent">{updates}</span>}
          <Button size="sm" disabled={checking} onClick={async () => {
            await useAgentCliStore.getState().refresh();
            await useAgentCliStore.getState().checkUpdates();
          }}>{checking ? "Checking…" : "Check now"}</Button>
          <Button size="sm" disabled={!canUpdateAll || anyBusy || isChecking}
            onClick={() => void useAgentCliStore.getState().updateAll()}>Update all</Button>
        </span>
      }>Agent CLIs</SettingsGroupHeading>
      <SettingsCard>
        {checkError ? (
          <p role="alert" className="qv-settings-error">{checkError}</p>
        ) : statuses.length === 0 ? (
          <p className="qv-settings-note">{isChecking ? "Looking for installed agent CLIs…" : "No agent CLIs checked yet."}</p>
        ) : statuses.some((s) => s.shellDidNotAnswer === true && s.installed === false) ? (
          <p role="note" className="qv-settings-note" data-testid="cli-shell-did-not-answer">
            {SHELL_DID_NOT_ANSWER} A CLI installed only on that PATH shows as not found; Check now asks your shell again.
          </p>
        ) : null}
        {statuses.map((s) => <CliRow key={s.key} status={s} />)}
        <SwitchRow title="Check for CLI updates on startup"
          description="Looks up the latest release of each npm-installed CLI when Quorvelle starts and marks the ones with an update. Nothing is installed without your click."
          field="checkCliUpdatesOnStartup" />
      </SettingsCard>
    </section>
  );
}

const HOOK_TARGETS: ReadonlyArray<[string, string]> = [
  ["codex", "Codex"], ["antigravity", "Antigravity"], ["opencode", "OpenCode"], ["cursor", "Cursor"], ["droid", "Droid"], ["copilot", "Copilot"],
];

function NotAvailableBadge() {
  return (
    <span className="qv-badge qv-badge--soon" title="Not available yet">
      Soon<span className="qv-visually-hidden"> (not available yet)</span>
    </span>
  );
}

function HooksSection() {
  const statuses = useAgentCliStore((s) => s.statuses);
  return (
    <section aria-label="Agent hooks">
      <SettingsGroupHeading>Agent hooks</SettingsGroupHeading>
      <SettingsCard>
        <SettingsRow
          title={<>Notify when agents finish <NotAvailableBadge /></>}
          description="Install shell-level hooks so running Codex, Antigravity, OpenCode, Cursor, Droid, or Copilot in any Quorvelle terminal fires the same completion and needs-input notifications as Claude. Hooks write to your global agent config folders and are fully reversible."
        >
          <Button size="sm" disabled>Uninstall all</Button>
          <Button size="sm" disabled>Install all</Button>
        </SettingsRow>
        {HOOK_TARGETS.map(([key, name]) => (
          <SettingsRow key={key} title={name} description={
            statuses.some((s) => s.key === key && s.installed === true) ? "Installed · the completion hook is not available yet." : "Not installed."
          }>
            {(ids) => <SettingsSwitch {...ids} checked={false} disabled onChange={() => {}} />}
          </SettingsRow>
        ))}
      </SettingsCard>
    </section>
  );
}

function GuardrailsSection() {
  const budget = useAgentSettingsStore((s) => s.settings.swarmTimeBudgetMinutes);
  return (
    <section aria-label="Swarm guardrails">
      <SettingsGroupHeading>Swarm guardrails</SettingsGroupHeading>
      <SettingsCard>
        <SettingsRow pending title="Swarm time budget"
          description="How long a swarm may run before Quorvelle steps in: the coordinator gets a warning at 75% and a wrap-up order at 90%, then the swarm is gracefully stopped. Applies to swarms launched after the change; re-engaging a swarm starts a fresh budget.">
          {(ids) => (
            <select className="qv-select" aria-labelledby={ids.labelId} value={budget}
              onChange={(e) => useAgentSettingsStore.getState().updateSettings({ swarmTimeBudgetMinutes: Number(e.target.value) })}>
              {SWARM_TIME_BUDGET_CHOICES.map((c) => <option key={c.minutes} value={c.minutes}>{c.label}</option>)}
            </select>
          )}
        </SettingsRow>
        <SwitchRow pending field="autoCompleteSettledSwarms" title="Auto-complete settled swarms"
          description="When every task is done and every agent has been quiet for a few minutes, ask the coordinator to declare completion — and if nothing changes, complete the swarm and release its sessions automatically." />
        <SwitchRow pending field="autoStopStuckAgents" title="Auto-stop stuck agents"
          description="When a swarm agent holds a task but produces nothing despite repeated stall nudges (the coordinator is asked to reassign first), stop just that agent so its task can move on. Off by default — you are always notified either way." />
        <SwitchRow pending field="respawnOnNewMail" title="Respawn finished agents on new mail"
          description="Relaunch a finished agent's CLI when another agent messages it (capped at 2 respawns until it shows task progress). Turn off to keep finished agents down — messages still wait in their mailbox, and you can always message or re-engage them yourself." />
      </SettingsCard>
    </section>
  );
}

export function AgentsTab() {
  const [terminal, setTerminal] = useState<AccountTerminal | null>(null);
  useEffect(() => {
    void useExtensionLibraryStore.getState().load();
  }, []);
  const openTerminal: OpenTerminal = (command, label) => {
    if (terminal) desktopApi()?.terminal.kill(terminal.id).catch(() => {});
    setTerminal({ id: `account-${randomUuid()}`, command, label });
  };
  return (
    <div className="qv-settings-sections">
      <AccountSection vendor="codex" onTerminal={openTerminal} />
      <AccountSection vendor="claude" onTerminal={openTerminal} />
      <SubscriptionsSection onTerminal={openTerminal} />
      {terminal && <AccountTerminalDialog terminal={terminal} onClose={() => setTerminal(null)} />}
      <section aria-label="Agent preferences">
        <SettingsGroupHeading>Agent preferences</SettingsGroupHeading>
        <SettingsCard>
          <SwitchRow field="agentsCanMessage" title="Agents can message each other"
            description="Allow qv-mail messages between agents in new QuorSwarm sessions. Messages to you remain available." />
          <SettingsRow pending title="Show plan usage in title bar" description="Waiting for provider usage reporting support.">
            {(ids) => <SettingsSwitch {...ids} checked={false} disabled onChange={() => {}} />}
          </SettingsRow>
          <SettingsRow pending title="Show context in pane headers" description="Waiting for provider context reporting support.">
            {(ids) => <SettingsSwitch {...ids} checked={false} disabled onChange={() => {}} />}
          </SettingsRow>
        </SettingsCard>
      </section>
      <AgentClisSection />
      <HooksSection />
      <section aria-label="Resources">
        <SettingsGroupHeading>Resources</SettingsGroupHeading>
        <SettingsCard>
          <SwitchRow pending field="reapFinishedAgents" title="Reap finished agents in background tabs"
            description="After a workspace sits unused for 15 minutes, close terminals for agents that have finished (done/errored, or idle with no running process). Running agents are never touched, so background swarms keep working." />
        </SettingsCard>
      </section>
      <GuardrailsSection />
      <CustomAgentsSection />
    </div>
  );
}
