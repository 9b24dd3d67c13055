// The three-step editor of a swarm's configuration, ending in the launch.
import { useEffect, useRef, useState, type ChangeEvent, type DragEvent } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { Icon, type IconName } from "../components/Icon";
import { SHELL_DID_NOT_ANSWER, useAgentCliStore, type CliStatus } from "../stores/agentCliStore";
import { pickedFolder } from "../stores/folders";
import { AgentAutonomyWarning, AUTONOMY_WARNING_ID } from "./AgentAutonomyWarning";
import {
  cliLabel, effectiveCli, newAgentId, PRESETS, presetAgents, relabel, roleInfo, roleLook, ROLES, STARTABLE_CLIS,
  type CliKey, type SwarmAgentConfig, type SwarmConfig, type SwarmContextFile, type SwarmRole,
} from "./swarmModel";
import { useSwarmStore, WIZARD_STEPS, type WizardStep } from "./swarmStore";

const STEPS: Record<WizardStep, { label: string; title: string; accent: string; subtitle: string }> = {
  mission: { label: "Mission", title: "Define the", accent: "mission", subtitle: "Where your swarm works, what it should accomplish, and any context it should read first." },
  roster: { label: "Roster", title: "Build your", accent: "roster", subtitle: "Pick a preset, then add or remove agents. This is the team that will ship your code." },
  launch: { label: "Launch", title: "Ready to", accent: "launch", subtitle: "Name your swarm and review the setup. Agents start as soon as you launch." },
};

const filled = (s: string) => s.trim() !== "";
/** The hint under a blank folder field: an instruction, never an example value. */
export const FOLDER_HINT = "Type a folder path or browse for one.";
/** The working-folder hint for each answer of the existence check. */
export const FOLDER_TEXTS = {
  exists: "Directory exists",
  // Outside the granted folders: the launch grants the folder for this run.
  grantable: "Directory exists · access is granted for this session when the swarm launches",
  missing: "Directory not found",
} as const;
type FolderHint = keyof typeof FOLDER_TEXTS;

function folderHint(r: { success?: boolean; exists?: boolean; grantable?: boolean } | null): FolderHint {
  if (!r?.success) return "missing";
  if (r.exists) return "exists";
  return r.grantable ? "grantable" : "missing";
}

export function canAdvance(step: WizardStep, c: SwarmConfig): boolean {
  if (step === "mission") return filled(c.directory) && filled(c.mission);
  if (step === "roster") return c.agents.length > 0;
  return filled(c.name) && filled(c.directory) && filled(c.mission) && c.agents.length > 0;
}

/**
 * The roster's CLIs that the last check found not installed, in catalogue
 * order, each with the program that was looked for and whether the user's
 * shell did not answer that check (so its PATH was not searched). A CLI not
 * checked yet counts as installed.
 */
export function notInstalledClis(
  agents: readonly SwarmAgentConfig[], statuses: readonly CliStatus[],
): Array<{ key: CliKey; program: string; shellDidNotAnswer: boolean }> {
  const used = new Set(agents.map((a) => effectiveCli(a.cliType)));
  const out: Array<{ key: CliKey; program: string; shellDidNotAnswer: boolean }> = [];
  for (const c of STARTABLE_CLIS) {
    const status = statuses.find((s) => s.key === c.key);
    if (used.has(c.key) && status?.installed === false) {
      const program = typeof status.program === "string" && status.program ? status.program : c.key;
      out.push({ key: c.key, program, shellDidNotAnswer: status.shellDidNotAnswer === true });
    }
  }
  return out;
}

/** Whether any agent will start with permission prompts skipped. */
export const anyAutonomous = (agents: readonly SwarmAgentConfig[]) => agents.some((a) => effectiveCli(a.cliType) === "claude");

export const ATTACH_LIMIT = 524_288;
export const INLINE_TOTAL_LIMIT = 1_048_576;
export const ATTACH_TEXTS = {
  tooLarge: "Attachments must be 512 KB or smaller. Use project context files for larger files.",
  totalTooLarge: "Inline attachments are limited to 1 MB in total.",
  readFailed: (name: string) => `Failed to read ${name}`,
  other: "Could not read the attachment.",
} as const;

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function fileIcon(type: string): IconName {
  if (type.startsWith("image/")) return "eye";
  if (/json|javascript|typescript/.test(type)) return "code";
  if (/markdown|text/.test(type)) return "note";
  return "file";
}

const baseName = (path: string) => path.split(/[/\\]/).filter(Boolean).pop() ?? path;

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(ATTACH_TEXTS.readFailed(file.name)));
    reader.readAsDataURL(file);
  });
}

interface WizardProps {
  launchRunning: boolean;
  launchError: string | null;
  onLaunch: () => void;
  onCancel: () => void;
}

export function SwarmWizard({ launchRunning, launchError, onLaunch, onCancel }: WizardProps) {
  const record = useSwarmStore((s) => s.swarm);
  if (!record) return null;
  const { config, wizardStep: step } = record;
  const store = useSwarmStore.getState();
  const at = WIZARD_STEPS.indexOf(step);
  const info = STEPS[step];
  const autonomous = anyAutonomous(config.agents);
  const last = step === "launch";

  return (
    <div className="qv-swarm-wizard">
      {launchError !== null && launchError !== "" && (
        <div className="qv-alert-line qv-swarm-banner qv-swarm-banner--danger" role="alert">{launchError}</div>
      )}
      <ol className="qv-swarm-steps" aria-label="Steps">
        {WIZARD_STEPS.map((s, i) => (
          <li key={s}>
            <button type="button" className="qv-swarm-steps__step" aria-current={s === step ? "step" : undefined}
              onClick={() => store.setWizardStep(s)}>
              <span className="qv-swarm-steps__num">{i < at ? <Icon name="check" size={12} /> : i + 1}</span>
              {STEPS[s].label}
            </button>
          </li>
        ))}
      </ol>
      <header className="qv-swarm-wizard__head">
        <h1>{info.title} <em>{info.accent}</em></h1>
        <p>{info.subtitle}</p>
      </header>
      <div className="qv-swarm-wizard__body">
        {step === "mission" && <MissionStep config={config} />}
        {step === "roster" && <RosterStep config={config} />}
        {step === "launch" && <LaunchStep config={config} autonomous={autonomous} />}
      </div>
      <footer className="qv-swarm-wizard__foot">
        {at === 0 ? <Button onClick={onCancel}>Cancel</Button> : <Button onClick={() => store.prevWizardStep()}>Back</Button>}
        <span className="qv-swarm-muted">Step {at + 1} of 3 · {filled(config.name) ? config.name : "New swarm"}</span>
        {last ? (
          <Button variant="primary" disabled={!canAdvance("launch", config) || launchRunning} onClick={onLaunch}
            aria-describedby={autonomous ? AUTONOMY_WARNING_ID : undefined}>
            {launchRunning ? "Launching…" : "Launch swarm"}
          </Button>
        ) : (
          <Button variant="primary" disabled={!canAdvance(step, config)} onClick={() => store.nextWizardStep()}>Next</Button>
        )}
      </footer>
    </div>
  );
}

function MissionStep({ config }: { config: SwarmConfig }) {
  const store = useSwarmStore.getState();
  const [hint, setHint] = useState<FolderHint | null>(null);
  const [dragging, setDragging] = useState(false);
  const [attachError, setAttachError] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const dir = config.directory;

  useEffect(() => {
    if (!filled(dir)) {
      setHint(null);
      return;
    }
    let current = true;
    const timer = window.setTimeout(() => {
      const api = desktopApi();
      const check = api ? api.file.exists(dir) : Promise.reject(new Error("no bridge"));
      check.then(
        (r: Parameters<typeof folderHint>[0]) => current && setHint(folderHint(r)),
        () => current && setHint("missing"),
      );
    }, 300);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [dir]);

  const browse = async () => {
    try {
      const path = pickedFolder(await desktopApi()?.dialog.openDirectory());
      if (path !== "") store.setDirectory(path);
    } catch {
      // Cancelled or unavailable: the field stays as it was.
    }
  };

  const addFiles = async (files: File[]) => {
    const accepted: SwarmContextFile[] = [];
    let refusal: string | null = null;
    const inlineTotal = () =>
      [...config.contextFiles, ...accepted].filter((f) => f.content !== undefined).reduce((n, f) => n + (f.size || 0), 0);
    for (const file of files) {
      const listed = [...config.contextFiles, ...accepted];
      if (listed.some((f) => baseName(f.path) === file.name && (f.size || 0) === file.size)) continue;
      if (file.size > ATTACH_LIMIT) {
        refusal = ATTACH_TEXTS.tooLarge;
        continue;
      }
      if (inlineTotal() + file.size > INLINE_TOTAL_LIMIT) {
        refusal = ATTACH_TEXTS.totalTooLarge;
        continue;
      }
      try {
        const url = await readAsDataUrl(file);
        const comma = url.indexOf(",");
        accepted.push({
          path: file.name, size: file.size, type: file.type || "application/octet-stream",
          content: url.slice(comma + 1), encoding: "base64", addedAt: Date.now(),
        });
      } catch (err) {
        refusal = err instanceof Error && err.message === ATTACH_TEXTS.readFailed(file.name) ? err.message : ATTACH_TEXTS.other;
      }
    }
    setAttachError(refusal);
    if (accepted.length > 0) store.setContextFiles(rewriteEntries([...config.contextFiles, ...accepted]));
  };

  const onPick = (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    e.target.value = "";
    void addFiles(files);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    void addFiles(Array.from(e.dataTransfer.files ?? []));
  };
  const remove = (i: number) => store.setContextFiles(rewriteEntries(config.contextFiles.filter((_, j) => j !== i)));

  return (
    <div className="qv-form">
      <label className="qv-field">
        <span className="qv-field__label">Working folder</span>
        <span className="qv-swarm-row">
          <input className="qv-input qv-input--mono qv-swarm-folder" value={dir} placeholder="Path of the project folder"
            onChange={(e) => store.setDirectory(e.target.value)} />
          <IconButton icon="folderOpen" label="Browse for directory" onClick={() => void browse()} />
        </span>
        <span className="qv-field__hint">
          {!filled(dir) ? FOLDER_HINT : hint ? FOLDER_TEXTS[hint] : ""}
        </span>
      </label>
      <label className="qv-field">
        <span className="qv-field__label">Mission brief</span>
        <textarea className="qv-input qv-swarm-mission" required value={config.mission}
          placeholder="What should this swarm accomplish? Agents will read this as their mission brief."
          onChange={(e) => store.setMission(e.target.value)} />
        <span className="qv-field__hint">Shared with all agents so they can coordinate and stay aligned.</span>
      </label>
      <div className="qv-field">
        <span className="qv-field__label">Context files <span className="qv-swarm-muted">Optional</span></span>
        <button type="button" className={`qv-swarm-drop${dragging ? " qv-swarm-drop--over" : ""}`}
          onClick={() => picker.current?.click()}
          onDragOver={(e) => { e.preventDefault(); setDragging(true); }}
          onDragLeave={() => setDragging(false)} onDrop={onDrop}>
          <Icon name="upload" size={18} />
          <strong>{dragging ? "Drop files here" : "Add context files"}</strong>
          <span>Drag &amp; drop or click to attach PDFs, logs, specs, or images.</span>
        </button>
        <input ref={picker} type="file" multiple hidden onChange={onPick} data-testid="swarm-attach-input" />
        {attachError && <p className="qv-alert-line" role="alert">{attachError}</p>}
        {config.contextFiles.length > 0 && (
          <ul className="qv-swarm-files">
            {config.contextFiles.map((f, i) => {
              const type = f.type ?? "";
              return (
                <li key={`${f.path}-${i}`}>
                  <Icon name={fileIcon(type)} size={14} />
                  <span title={f.content === undefined ? f.path : undefined}>{baseName(f.path)}</span>
                  <span className="qv-swarm-muted">{formatSize(f.size || 0)}</span>
                  <span className="qv-swarm-muted">{type || "unknown"}</span>
                  <IconButton icon="close" size="sm" label={`Remove ${baseName(f.path)}`} onClick={() => remove(i)} />
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

/** The list as the wizard shows it, written back: description dropped, time now. */
function rewriteEntries(list: readonly SwarmContextFile[]): SwarmContextFile[] {
  return list.map((f) => {
    const inline = f.content !== undefined;
    const entry: SwarmContextFile = { path: inline ? baseName(f.path) : f.path, addedAt: Date.now(), size: f.size || 0, type: f.type ?? "" };
    if (inline) {
      entry.content = f.content;
      entry.encoding = f.encoding ?? "utf8";
    }
    return entry;
  });
}

function RosterStep({ config }: { config: SwarmConfig }) {
  const store = useSwarmStore.getState();
  const [open, setOpen] = useState<string | null>(null);
  const agents = config.agents;
  const save = (next: SwarmAgentConfig[]) => store.updateAgents(relabel(next));
  const clis = new Set(agents.map((a) => effectiveCli(a.cliType)));
  const common = clis.size === 1 ? [...clis][0] : null;
  const counts = ROLES.map((r) => [r, agents.filter((a) => a.role === r.id).length] as const).filter(([, n]) => n > 0);
  const statuses = useAgentCliStore((s) => s.statuses);
  const installed = (key: CliKey) => statuses.find((s) => s.key === key)?.installed !== false;
  // Without the shell's PATH a CLI may be installed all the same: not found is all that is known.
  const notInstalledMark = (key: CliKey) =>
    installed(key) ? "" : statuses.find((s) => s.key === key)?.shellDidNotAnswer === true ? " (not found)" : " (not installed)";
  const missing = notInstalledClis(agents, statuses);
  const unanswered = missing.some((m) => m.shellDidNotAnswer);
  // Checked again each time the roster shows: a CLI may have been installed meanwhile.
  useEffect(() => {
    void useAgentCliStore.getState().refresh();
  }, []);

  return (
    <div className="qv-form">
      <div className="qv-swarm-presets" role="group" aria-label="Quick presets">
        {PRESETS.map((p) => (
          <button key={p.label} type="button" className="qv-swarm-preset" aria-pressed={agents.length === p.size}
            onClick={() => save(presetAgents(p, () => newAgentId()))}>
            <strong>{p.size}</strong> {p.label}
          </button>
        ))}
      </div>
      <div className="qv-swarm-row">
        {counts.map(([r, n]) => <span key={r.id} className="qv-badge">{n} {r.label}{n === 1 ? "" : "s"}</span>)}
      </div>
      <div className="qv-swarm-row">
        <label className="qv-field">
          <span className="qv-field__label">CLI for all agents</span>
          <select className="qv-input" value={common ?? ""} onChange={(e) => save(agents.map((a) => ({ ...a, cliType: e.target.value as CliKey })))}>
            {common === null && <option value="" disabled>Mixed CLIs</option>}
            {STARTABLE_CLIS.map((c) => <option key={c.key} value={c.key}>All {c.label}{notInstalledMark(c.key)}</option>)}
          </select>
        </label>
        <span className="qv-swarm-muted">{agents.length} total</span>
      </div>
      <div aria-live="polite">
        {missing.length > 0 && (
          <div className="qv-swarm-warning qv-swarm-warning--danger" role="note" data-testid="swarm-cli-missing">
            <Icon name="alert" size={16} />
            {unanswered ? (
              <div>
                <p className="qv-swarm-warning__title">{SHELL_DID_NOT_ANSWER}</p>
                {missing.map((m) => (
                  <p key={m.key} className="qv-swarm-warning__title">
                    {cliLabel(m.key)}: <code>{m.program}</code> could not be looked for on your shell&apos;s PATH.
                  </p>
                ))}
                <p className="qv-swarm-warning__body">
                  Agents using {missing.length === 1 ? "it" : "them"} may not start. Check again in Settings → Agents, or
                  choose another CLI.
                </p>
              </div>
            ) : (
              <div>
                {missing.map((m) => (
                  <p key={m.key} className="qv-swarm-warning__title">
                    {cliLabel(m.key)} is not installed: <code>{m.program}</code> was not found.
                  </p>
                ))}
                <p className="qv-swarm-warning__body">
                  Agents using {missing.length === 1 ? "it" : "them"} cannot start. Install {missing.length === 1 ? "it" : "them"} in
                  Settings → Agents, or choose another CLI.
                </p>
              </div>
            )}
          </div>
        )}
      </div>
      {agents.length === 0 ? (
        <div className="qv-empty">
          <p className="qv-empty__title">No agents yet</p>
          <p className="qv-empty__text">Select a preset above or add agents manually.</p>
        </div>
      ) : (
        <ul className="qv-swarm-roster">
          {agents.map((a, i) => {
            const role = roleInfo(a.role);
            const cli = effectiveCli(a.cliType);
            const isOpen = open === a.id;
            return (
              <li key={a.id} className="qv-swarm-roster__item">
                <div className="qv-swarm-roster__head">
                  <button type="button" aria-expanded={isOpen} onClick={() => setOpen(isOpen ? null : a.id)}>
                    <span>{i + 1}</span>
                    <Icon name={roleLook(a.role).icon} size={14} />
                    <span>{role?.label ?? a.role}</span>
                    <span className="qv-swarm-muted">{cliLabel(cli)}</span>
                  </button>
                  <IconButton icon="trash" size="sm" label={`Remove agent ${i + 1}`} tooltip="Remove agent"
                    onClick={() => save(agents.filter((x) => x.id !== a.id))} />
                </div>
                {isOpen && (
                  <div className="qv-swarm-roster__panel">
                    <label className="qv-field">
                      <span className="qv-field__label">Role</span>
                      <select className="qv-input" value={a.role}
                        onChange={(e) => save(agents.map((x) => (x.id === a.id ? { ...x, role: e.target.value as SwarmRole } : x)))}>
                        {ROLES.map((r) => <option key={r.id} value={r.id}>{r.label}</option>)}
                      </select>
                      <span className="qv-field__hint">{role?.description}</span>
                    </label>
                    <label className="qv-field">
                      <span className="qv-field__label">CLI</span>
                      <select className="qv-input" value={cli}
                        onChange={(e) => save(agents.map((x) => (x.id === a.id ? { ...x, cliType: e.target.value as CliKey } : x)))}>
                        {STARTABLE_CLIS.map((c) => <option key={c.key} value={c.key}>{c.label}{notInstalledMark(c.key)}</option>)}
                      </select>
                    </label>
                    <span className={`qv-badge${cli === "claude" ? " qv-swarm-badge--warning" : ""}`}>
                      Mode: {cli === "claude" ? "Runs without permission prompts" : "CLI default permissions"}
                    </span>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <Button icon="plus" onClick={() => {
        const id = newAgentId();
        save([...agents, { id, label: "", role: "builder", cliType: "claude", status: "idle" }]);
        setOpen(id);
      }}>Add agent</Button>
      <fieldset className="qv-swarm-skills">
        <legend>Swarm skills</legend>
        {config.skills.map((s) => (
          <label key={s.id} className="qv-swarm-skill">
            <input type="checkbox" role="switch" checked={s.enabled} onChange={() => store.toggleSkill(s.id)} />
            <span><strong>{s.name}</strong><span className="qv-swarm-muted">{s.description}</span></span>
          </label>
        ))}
      </fieldset>
      <AgentAutonomyWarning show={anyAutonomous(agents)} />
    </div>
  );
}

function LaunchStep({ config, autonomous }: { config: SwarmConfig; autonomous: boolean }) {
  const store = useSwarmStore.getState();
  const skills = config.skills.filter((s) => s.enabled).map((s) => s.name);
  return (
    <div className="qv-form">
      <label className="qv-field">
        <span className="qv-field__label">Swarm name</span>
        <input className="qv-input" required value={config.name} placeholder="e.g. Quorvelle v2.0 feature sprint"
          onChange={(e) => store.setName(e.target.value)} />
      </label>
      <dl className="qv-swarm-summary">
        <dt>Mission</dt><dd>{filled(config.mission) ? config.mission : "(not set)"}</dd>
        <dt>Working folder</dt><dd>{filled(config.directory) ? config.directory : "(not set)"}</dd>
        <dt>Context files</dt><dd>{config.contextFiles.length === 0 ? "None attached" : `${config.contextFiles.length} attached`}</dd>
        <dt>Skills</dt><dd>{skills.length === 0 ? "None" : skills.join(", ")}</dd>
        <dt>Agents ({config.agents.length})</dt>
        <dd className="qv-swarm-row">
          {config.agents.map((a) => (
            <span key={a.id} className="qv-badge">{roleInfo(a.role)?.label ?? a.role} · {cliLabel(effectiveCli(a.cliType))}</span>
          ))}
        </dd>
      </dl>
      <AgentAutonomyWarning show={autonomous} />
    </div>
  );
}
