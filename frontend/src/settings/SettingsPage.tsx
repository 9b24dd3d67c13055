// The settings page: a column of tabs with search, and the selected tab's content.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { desktopApi } from "../bridge/desktopBridge";
import { Icon } from "../components/Icon";
import { Button } from "../components/Button";
import { apiKeysDescription, useApiKeyStore } from "./apiKeyStore";
import {
  SETTINGS_GROUPS, filterTabs, navLabel, resolveTab, tabById, type SettingsTab, type SettingsTabId,
} from "./registry";
import { AppearanceTab } from "./tabs/AppearanceTab";
import { TerminalTab } from "./tabs/TerminalTab";
import { ShortcutsTab } from "./tabs/ShortcutsTab";
import { NotificationsTab } from "./tabs/NotificationsTab";
import { GeneralTab } from "./tabs/GeneralTab";
import { AccountTab } from "./tabs/AccountTab";
import { ApiKeysTab } from "./tabs/ApiKeysTab";
import { AboutTab } from "./tabs/AboutTab";
import { SystemTab } from "./tabs/SystemTab";
import { AgentsTab } from "./agents/AgentsTab";
import { SkillsTab } from "./agents/SkillsTab";
import { McpServersTab } from "./agents/McpServersTab";
import { RemoteTab } from "./agents/RemoteTab";
import { ConnectedAccountsTab } from "./agents/ConnectedAccountsTab";
import { VoiceTab } from "./tabs/VoiceTab";
import "./settings.css";

export interface SettingsPageProps {
  /** The tab to open (overlays); else the route's tab; else Account. */
  initialTab?: string;
  /** Closes the overlay; without it "Back" goes back in the history. */
  onClose?: () => void;
  /** The route's tab parameter. */
  routeTab?: string;
}

export function SettingsPage({ initialTab, onClose, routeTab }: SettingsPageProps) {
  const requested = initialTab ?? routeTab;
  const [selected, setSelected] = useState<SettingsTabId>(() => resolveTab(requested));
  const [search, setSearch] = useState("");
  const [version, setVersion] = useState("...");
  const [platform, setPlatform] = useState("...");
  const storeState = useApiKeyStore((s) => s.store?.state);
  const navigate = useNavigate();
  const content = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  // A later change of the requested tab applies the same rule again.
  const [lastRequested, setLastRequested] = useState(requested);
  if (requested !== lastRequested) {
    setLastRequested(requested);
    setSelected(resolveTab(requested));
  }

  useEffect(() => {
    const store = useApiKeyStore.getState();
    void store.loadUser();
    void store.loadApiKeys();
    const api = desktopApi();
    let live = true;
    api?.app.getVersion().then(
      (v) => live && typeof v === "string" && setVersion(v),
      () => {},
    );
    api?.system.getInfo().then(
      (info) => {
        const p = info && typeof info === "object" ? (info as { platform?: unknown }).platform : undefined;
        if (live && typeof p === "string") setPlatform(p);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [selected]);

  const visible = useMemo(() => filterTabs(search), [search]);
  const focusable = visible.some((t) => t.id === selected) ? selected : visible[0]?.id;

  const select = (id: SettingsTabId, focus: boolean) => {
    setSelected(id);
    if (focus) list.current?.querySelector<HTMLElement>(`[data-tab="${id}"]`)?.focus();
  };

  const onListKey = (e: KeyboardEvent) => {
    if (visible.length === 0) return;
    const at = visible.findIndex((t) => t.id === focusable);
    const n = visible.length;
    const target: Record<string, number> = { ArrowDown: (at + 1) % n, ArrowUp: (at - 1 + n) % n, Home: 0, End: n - 1 };
    if (!(e.key in target)) return;
    e.preventDefault();
    select(visible[target[e.key]].id, true);
  };

  const back = () => (onClose ? onClose() : navigate(-1));
  const tab = tabById(selected);

  return (
    <div className="qv-settings" data-page="SettingsPage">
      <nav className="qv-settings__nav" aria-label="Settings">
        <div className="qv-settings__title">
          <Button variant="ghost" size="sm" icon="arrowLeft" aria-label="Back from settings" onClick={back}>Back</Button>
          <h1>Settings</h1>
        </div>
        <div className="qv-settings__search">
          <Icon name="search" size={14} aria-hidden="true" />
          <input
            type="search"
            className="qv-input"
            placeholder="Search settings..."
            aria-label="Search settings"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        <div ref={list} role="tablist" aria-orientation="vertical" aria-label="Settings sections" className="qv-settings__tabs" onKeyDown={onListKey}>
          {visible.length === 0 && <p className="qv-settings__empty">No matching settings.</p>}
          {SETTINGS_GROUPS.map((group) => {
            const tabs = visible.filter((t) => t.group === group);
            if (tabs.length === 0) return null;
            return (
              <div key={group} role="group" aria-label={group} className="qv-settings__group">
                <div className="qv-settings__group-label" aria-hidden="true">{group}</div>
                {tabs.map((t) => (
                  <TabButton key={t.id} tab={t} selected={t.id === selected} tabbable={t.id === focusable} onSelect={() => select(t.id, false)} />
                ))}
              </div>
            );
          })}
        </div>
        <div className="qv-settings__footer">
          <span>Quorvelle</span>
          <span>v{version}</span>
        </div>
      </nav>
      <div ref={content} className="qv-settings__content" role="tabpanel" id="qv-settings-panel" aria-labelledby={`qv-settings-tab-${selected}`}>
        <div className="qv-settings__column">
          <header className="qv-settings__header">
            <h2><Icon name={tab.icon} size={18} aria-hidden="true" /> {tab.label}</h2>
            <p>{tab.id === "apikeys" ? apiKeysDescription(storeState, tab.description) : tab.description}</p>
          </header>
          <TabBody id={selected} version={version} platform={platform} />
        </div>
      </div>
    </div>
  );
}

function TabButton({ tab, selected, tabbable, onSelect }: { tab: SettingsTab; selected: boolean; tabbable: boolean; onSelect(): void }) {
  return (
    <button
      type="button"
      role="tab"
      id={`qv-settings-tab-${tab.id}`}
      data-tab={tab.id}
      aria-selected={selected}
      aria-controls="qv-settings-panel"
      tabIndex={tabbable ? 0 : -1}
      className="qv-settings__tab"
      onClick={onSelect}
    >
      <Icon name={tab.icon} size={15} aria-hidden="true" />
      <span>{navLabel(tab)}</span>
    </button>
  );
}

function TabBody({ id, version, platform }: { id: SettingsTabId; version: string; platform: string }) {
  switch (id) {
    case "account": return <AccountTab platform={platform} />;
    case "appearance": return <AppearanceTab />;
    case "terminal": return <TerminalTab />;
    case "shortcuts": return <ShortcutsTab />;
    case "notifications": return <NotificationsTab />;
    case "general": return <GeneralTab />;
    case "apikeys": return <ApiKeysTab />;
    case "changelog": return <AboutTab version={version} />;
    case "system": return <SystemTab version={version} platform={platform} />;
    case "agents": return <AgentsTab />;
    case "skills": return <SkillsTab />;
    case "mcpServers": return <McpServersTab />;
    case "remote": return <RemoteTab />;
    case "connectedAccounts": return <ConnectedAccountsTab />;
    case "voice": return <VoiceTab />;
  }
}

/** The settings page over the whole window, opened on a given tab. */
export function SettingsOverlay({ initialTab, onClose }: { initialTab?: string; onClose(): void }) {
  return (
    <div className="qv-settings-overlay" role="dialog" aria-modal="true" aria-label="Settings">
      <SettingsPage initialTab={initialTab} onClose={onClose} />
    </div>
  );
}
