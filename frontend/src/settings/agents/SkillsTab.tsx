// The Plugins & Skills tab: imports plugin and skill folders into the agent
// library and installs plugins into a CLI account.
import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { SegmentedControl } from "../../components/SegmentedControl";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";
import { VENDOR_NAMES } from "./AgentsTab";
import { DEFAULT_PROFILE, useExtensionLibraryStore, type Vendor } from "./extensionLibraryStore";
import "./agents.css";

type Filter = "all" | "plugin" | "skill";

export function SkillsTab() {
  const profiles = useExtensionLibraryStore((s) => s.profiles);
  const extensions = useExtensionLibraryStore((s) => s.extensions);
  const busy = useExtensionLibraryStore((s) => s.busy);
  const error = useExtensionLibraryStore((s) => s.error);
  const [provider, setProvider] = useState<Vendor>("codex");
  const [account, setAccount] = useState(DEFAULT_PROFILE);
  const [filter, setFilter] = useState<Filter>("all");
  const [search, setSearch] = useState("");
  useEffect(() => {
    void useExtensionLibraryStore.getState().load();
  }, []);

  const mine = extensions.filter((e) => e.provider === provider && e.profileId === account);
  const count = (f: Filter) => (f === "all" ? mine.length : mine.filter((e) => e.kind === f).length);
  const query = search.toLowerCase();
  const shown = mine.filter((e) => (filter === "all" || e.kind === filter) && e.name.toLowerCase().includes(query));

  return (
    <div className="qv-settings-sections">
      <section aria-label="Provider">
        <SettingsGroupHeading>Provider</SettingsGroupHeading>
        <SettingsCard>
          <div className="qv-settings-fields">
            <SegmentedControl<Vendor>
              label="Extension provider"
              options={[{ value: "codex", label: "Codex" }, { value: "claude", label: "Claude" }]}
              value={provider}
              onChange={(v) => {
                setProvider(v);
                setAccount(DEFAULT_PROFILE);
              }}
            />
            <Button variant="primary" size="sm" icon="folder" disabled={busy}
              onClick={() => void useExtensionLibraryStore.getState().importFolder(provider, account)}>
              {busy ? "Working…" : "Import folder"}
            </Button>
          </div>
          <SettingsRow title="Account" description="Plugins and skills are kept separate for each account.">
            <select className="qv-select" aria-label="Extension account" value={account} onChange={(e) => setAccount(e.target.value)}>
              <option value={DEFAULT_PROFILE}>CLI sign-in on this computer</option>
              {profiles.filter((p) => p.provider === provider).map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
            </select>
          </SettingsRow>
        </SettingsCard>
      </section>
      <section aria-label="Library">
        <SettingsGroupHeading>Library</SettingsGroupHeading>
        <SettingsCard>
          <div className="qv-settings-fields">
            {([["all", "All"], ["plugin", "Plugins"], ["skill", "Skills"]] as const).map(([f, label]) => (
              <Button key={f} size="sm" variant={filter === f ? "primary" : "secondary"} aria-pressed={filter === f} onClick={() => setFilter(f)}>
                {label} {count(f)}
              </Button>
            ))}
            <input className="qv-input" type="search" aria-label="Search plugins and skills" placeholder="Search your library…"
              value={search} onChange={(e) => setSearch(e.target.value)} />
          </div>
          {error && <p role="alert" className="qv-settings-error">{error}</p>}
          {shown.map((e) => (
            <SettingsRow key={e.id} title={e.name}
              description={`${e.kind === "plugin" ? "Plugin" : "Skill"} · ${e.installed ? "Installed for new sessions" : "Imported — ready to install"}`}>
              {e.installed ? (
                <span className="qv-pill qv-pill--good">Installed</span>
              ) : (
                <Button size="sm" disabled={busy} onClick={() => void useExtensionLibraryStore.getState().install(e.id)}>Install plugin</Button>
              )}
            </SettingsRow>
          ))}
          {shown.length === 0 && (search ? (
            <div className="qv-settings-empty">
              <h4>No matching extensions</h4>
              <p>Try another name or select a different filter.</p>
            </div>
          ) : (
            <div className="qv-settings-empty">
              <h4>Make your agent your own</h4>
              <p>Import a plugin or skill to add the tools and expertise you use every day.</p>
              <span className="qv-pill">{`${VENDOR_NAMES[provider]} · Local library`}</span>
            </div>
          ))}
        </SettingsCard>
        <details className="qv-settings-note">
          <summary>Supported import formats</summary>
          Choose a folder containing .claude-plugin/plugin.json, .codex-plugin/plugin.json, portable plugin.json, or SKILL.md. Skills are available in new sessions. Plugins can be installed after import.
        </details>
      </section>
    </div>
  );
}
