// The "Custom agents" section of the Agents tab and its editor dialog.
import { useMemo, useState } from "react";
import { desktopApi } from "../../bridge/desktopBridge";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useAgentCliStore } from "../../stores/agentCliStore";
import { SettingsCard, SettingsGroupHeading, SettingsSwitch } from "../../components/SettingsControls";
import { DEFAULT_TEMPLATE, useCustomAgentStore, type CustomAgent, type CustomAgentProvider } from "./localStores";
import { templatePreview } from "./texts";

export const AGENT_ICONS = ["🤖", "🦙", "💻", "🔧", "⚡", "🚀", "🧠", "💎", "🔥", "✨", "🎯", "💡", "🌊", "🌈", "🛡️"];

const PROVIDERS: ReadonlyArray<[CustomAgentProvider, string]> = [
  ["anthropic", "Anthropic (Claude)"], ["openai", "OpenAI (GPT)"], ["google", "Google (Gemini)"], ["ollama", "Ollama (local)"], ["custom", "Custom"],
];

const TEMPLATE_VARIABLES: ReadonlyArray<[string, string]> = [
  ["{executable}", "Agent CLI executable"], ["{projectDir}", "Project working directory"], ["{taskTitle}", "Selected Kanban task title"],
  ["{taskDescription}", "Selected Kanban task description"], ["{systemPrompt}", "Agent system prompt"], ["{model}", "AI model identifier"],
];

interface Form {
  icon: string;
  name: string;
  executable: string;
  systemPrompt: string;
  model: string;
  provider: CustomAgentProvider;
  contextTemplate: string;
  tags: string[];
  envVars: Record<string, string>;
  workingDirectory: string;
  autoStart: boolean;
}

type Preset = Pick<Form, "name" | "icon" | "executable" | "systemPrompt" | "model" | "provider" | "contextTemplate" | "tags">;
const PRESETS: Preset[] = [
  { name: "Claude Code", icon: "🤖", executable: "claude", systemPrompt: "", model: "claude-sonnet-4-6", provider: "anthropic", contextTemplate: DEFAULT_TEMPLATE, tags: ["coding", "review", "debugging"] },
  { name: "Ollama", icon: "🦙", executable: "ollama run", systemPrompt: "", model: "llama3", provider: "ollama", contextTemplate: "{executable} {model}", tags: ["local", "chat"] },
  { name: "GPT Engineer", icon: "💻", executable: "gptengineer", systemPrompt: "You are a senior software engineer.", model: "gpt-4o", provider: "openai", contextTemplate: "{executable} --model {model} --dir {projectDir}", tags: ["coding", "generation"] },
  { name: "Aider", icon: "🔧", executable: "aider", systemPrompt: "", model: "claude-sonnet-4-6", provider: "anthropic", contextTemplate: "{executable} --model {model}", tags: ["coding", "pair-programming"] },
];

const NEW_FORM: Form = {
  icon: AGENT_ICONS[0], name: "", executable: "", systemPrompt: "", model: "", provider: "anthropic", contextTemplate: DEFAULT_TEMPLATE,
  tags: [], envVars: {}, workingDirectory: "", autoStart: false,
};

function formOf(agent: CustomAgent | null): Form {
  if (!agent) return { ...NEW_FORM, tags: [], envVars: {} };
  return {
    icon: agent.icon || AGENT_ICONS[0],
    name: agent.name,
    executable: agent.executable,
    systemPrompt: agent.systemPrompt ?? NEW_FORM.systemPrompt,
    model: agent.model ?? NEW_FORM.model,
    provider: agent.provider ?? NEW_FORM.provider,
    contextTemplate: agent.contextTemplate ?? NEW_FORM.contextTemplate,
    tags: [...(agent.tags ?? [])],
    envVars: { ...(agent.envVars ?? {}) },
    workingDirectory: agent.workingDirectory ?? NEW_FORM.workingDirectory,
    autoStart: agent.autoStart === true,
  };
}

export function CustomAgentEditor({ agent, onClose }: { agent: CustomAgent | null; onClose(): void }) {
  const [form, setForm] = useState<Form>(() => formOf(agent));
  const [tag, setTag] = useState("");
  const [envName, setEnvName] = useState("");
  const [envValue, setEnvValue] = useState("");
  const models = useAgentCliStore((s) => s.models);
  const suggestions = useMemo(() => [...new Set(Object.values(models).flat().map(String))], [models]);
  const change = (fields: Partial<Form>) => setForm((f) => ({ ...f, ...fields }));
  const canSave = form.name.trim() !== "" && form.executable.trim() !== "";

  const addTag = () => {
    const t = tag.trim();
    if (t && !form.tags.includes(t)) change({ tags: [...form.tags, t] });
    setTag("");
  };
  const addEnv = () => {
    const key = envName.trim();
    if (!key) return;
    change({ envVars: { ...form.envVars, [key]: envValue } });
    setEnvName("");
    setEnvValue("");
  };
  const browse = async () => {
    try {
      const picked = (await desktopApi()?.dialog.openDirectory()) as { canceled?: boolean; filePaths?: string[] } | undefined;
      const path = picked && !picked.canceled ? picked.filePaths?.[0] : undefined;
      if (path) change({ workingDirectory: path });
    } catch {
      // The field keeps its text.
    }
  };
  const save = () => {
    if (!canSave) return;
    const fields = { ...form, args: [] as string[] };
    if (agent) useCustomAgentStore.getState().updateAgent(agent.id, fields);
    else useCustomAgentStore.getState().addAgent({ id: `agent-${Date.now()}`, ...fields });
    onClose();
  };

  return (
    <Dialog open wide onClose={onClose} title={agent ? "Edit agent" : "New agent"}
      footer={<>
        <Button variant="ghost" onClick={onClose}>Cancel</Button>
        <Button variant="primary" disabled={!canSave} onClick={save}>{agent ? "Save changes" : "Create agent"}</Button>
      </>}>
      <div className="qv-agent-editor">
        {!agent && (
          <fieldset className="qv-agent-editor__section">
            <legend>Start from a preset</legend>
            <div className="qv-chip-row">
              {PRESETS.map((p) => (
                <button key={p.name} type="button" className="qv-chip" aria-label={`Load ${p.name} preset`}
                  onClick={() => change({ ...p, tags: [...p.tags] })}>{p.icon} {p.name}</button>
              ))}
            </div>
          </fieldset>
        )}
        <fieldset className="qv-agent-editor__section">
          <legend>Identity</legend>
          <div role="radiogroup" aria-label="Agent icon" className="qv-chip-row">
            {AGENT_ICONS.map((icon) => (
              <button key={icon} type="button" role="radio" aria-checked={form.icon === icon} aria-label={`Select icon ${icon}`}
                className={`qv-chip${form.icon === icon ? " qv-chip--selected" : ""}`} onClick={() => change({ icon })}>{icon}</button>
            ))}
          </div>
          <label className="qv-field">Name *
            <input className="qv-input" placeholder="e.g. Claude Code" value={form.name} onChange={(e) => change({ name: e.target.value })} />
          </label>
          <label className="qv-field">Executable *
            <input className="qv-input qv-mono" placeholder="claude, ollama run, aider" value={form.executable}
              onChange={(e) => change({ executable: e.target.value })} />
          </label>
        </fieldset>
        <fieldset className="qv-agent-editor__section">
          <legend>Model</legend>
          <label className="qv-field">Provider
            <select className="qv-select" value={form.provider} onChange={(e) => change({ provider: e.target.value as CustomAgentProvider })}>
              {PROVIDERS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
            </select>
          </label>
          <label className="qv-field">Model
            <input className="qv-input qv-mono" placeholder="claude-sonnet-4-6" list="qv-agent-model-suggestions" value={form.model}
              onChange={(e) => change({ model: e.target.value })} />
          </label>
          <datalist id="qv-agent-model-suggestions">
            {suggestions.map((m) => <option key={m} value={m} />)}
          </datalist>
          <div className="qv-settings-fields">
            <label className="qv-field">Working directory
              <input className="qv-input qv-mono" placeholder="Leave empty for the workspace default" value={form.workingDirectory}
                onChange={(e) => change({ workingDirectory: e.target.value })} />
            </label>
            <Button size="sm" onClick={() => void browse()}>Browse</Button>
          </div>
        </fieldset>
        <fieldset className="qv-agent-editor__section">
          <legend>Instructions</legend>
          <label className="qv-field">System prompt
            <textarea className="qv-input" rows={4} placeholder="Optional instructions injected when the agent launches" value={form.systemPrompt}
              onChange={(e) => change({ systemPrompt: e.target.value })} />
          </label>
          <label className="qv-field">Command template
            <input className="qv-input qv-mono" placeholder={DEFAULT_TEMPLATE} value={form.contextTemplate}
              onChange={(e) => change({ contextTemplate: e.target.value })} />
          </label>
          <div className="qv-chip-row">
            {TEMPLATE_VARIABLES.map(([variable, tip]) => (
              <button key={variable} type="button" className="qv-chip qv-mono" title={tip}
                onClick={() => change({ contextTemplate: `${form.contextTemplate} ${variable}`.trim() })}>{variable}</button>
            ))}
          </div>
          <p className="qv-agent-editor__preview qv-mono" data-testid="template-preview">
            {`$ ${templatePreview(form.contextTemplate, form)}`}
          </p>
        </fieldset>
        <fieldset className="qv-agent-editor__section">
          <legend>Tags and environment</legend>
          <div className="qv-settings-fields">
            <input className="qv-input" aria-label="Tag" placeholder="Add a tag and press Enter" value={tag} onChange={(e) => setTag(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  addTag();
                }
              }} />
            <Button size="sm" onClick={addTag}>Add</Button>
          </div>
          <div className="qv-chip-row">
            {form.tags.map((t) => (
              <span key={t} className="qv-chip">{t}
                <button type="button" className="qv-chip__remove" aria-label={`Remove tag ${t}`}
                  onClick={() => change({ tags: form.tags.filter((x) => x !== t) })}>×</button>
              </span>
            ))}
          </div>
          <div className="qv-settings-fields">
            <input className="qv-input qv-mono" aria-label="Variable name" placeholder="KEY" value={envName} onChange={(e) => setEnvName(e.target.value)} />
            <input className="qv-input qv-mono" aria-label="Variable value" placeholder="value" value={envValue} onChange={(e) => setEnvValue(e.target.value)} />
            <Button size="sm" aria-label="Add environment variable" onClick={addEnv}>Add</Button>
          </div>
          <p className="qv-settings-note">These values are not stored encrypted. Keep API keys in the API Keys tab.</p>
          <ul className="qv-agent-editor__env">
            {Object.entries(form.envVars).map(([key, value]) => (
              <li key={key}><b>{key}</b>={value}
                <button type="button" className="qv-chip__remove" aria-label={`Remove ${key}`}
                  onClick={() => {
                    const next = { ...form.envVars };
                    delete next[key];
                    change({ envVars: next });
                  }}>×</button>
              </li>
            ))}
          </ul>
        </fieldset>
        <div className="qv-settings-row">
          <div className="qv-settings-row__text"><h4 id="qv-agent-autostart" className="qv-settings-row__title">Auto-start when the workspace opens</h4></div>
          <SettingsSwitch labelId="qv-agent-autostart" checked={form.autoStart} onChange={(autoStart) => change({ autoStart })} />
        </div>
      </div>
    </Dialog>
  );
}

function AgentRow({ agent, onEdit }: { agent: CustomAgent; onEdit(): void }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <li className="qv-settings-row">
      <span className="qv-agent-icon" aria-hidden="true">{agent.icon}</span>
      <div className="qv-settings-row__text">
        <h4 className="qv-settings-row__title">
          {agent.name}
          <code>{agent.executable}</code>
          {agent.model && <span className="qv-pill">{agent.model}</span>}
          {agent.autoStart && <span className="qv-pill qv-pill--accent">auto-start</span>}
          {(agent.tags ?? []).map((t) => <span key={t} className="qv-pill">{t}</span>)}
        </h4>
        {agent.systemPrompt && <p className="qv-settings-row__description qv-clip" title={agent.systemPrompt}>{agent.systemPrompt}</p>}
      </div>
      <div className="qv-settings-row__control">
        {confirming ? (
          <>
            <span>Delete?</span>
            <Button size="sm" variant="danger" aria-label={`Confirm delete ${agent.name}`}
              onClick={() => useCustomAgentStore.getState().removeAgent(agent.id)}>Delete</Button>
            <Button size="sm" aria-label="Cancel delete" onClick={() => setConfirming(false)}>Keep</Button>
          </>
        ) : (
          <>
            <Button size="sm" aria-label={`Edit ${agent.name}`} onClick={onEdit}>Edit</Button>
            <Button size="sm" aria-label={`Delete ${agent.name}`} onClick={() => setConfirming(true)}>Delete</Button>
          </>
        )}
      </div>
    </li>
  );
}

export function CustomAgentsSection() {
  const agents = useCustomAgentStore((s) => s.agents);
  const [editing, setEditing] = useState<CustomAgent | null | undefined>(undefined);
  return (
    <section aria-label="Custom agents">
      <SettingsGroupHeading action={<Button size="sm" aria-label="Add new agent" onClick={() => setEditing(null)}>Add agent</Button>}>
        Custom agents
      </SettingsGroupHeading>
      <SettingsCard>
        {agents.length === 0 ? (
          <div className="qv-settings-empty">
            <h4>No custom agents yet</h4>
            <p>Add a CLI agent with its own command, model and prompt to launch it in any terminal.</p>
          </div>
        ) : (
          <ul className="qv-plain-list" aria-label="Configured agents">
            {agents.map((a) => <AgentRow key={a.id} agent={a} onEdit={() => setEditing(a)} />)}
          </ul>
        )}
      </SettingsCard>
      {editing !== undefined && <CustomAgentEditor agent={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
