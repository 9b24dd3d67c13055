// The sidebar's footer: the update line, the profile button, the light/dark
// switch and the settings button.
import { useState } from "react";
import { desktopApi } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { Tooltip } from "../components/Tooltip";
import { useShortcutBinding } from "../shortcuts/shortcuts";
import { useAuthStore } from "../stores/authStore";
import { useUpdateStore } from "../stores/updateStore";
import { useThemeSettingsStore } from "../theme/themeSettingsStore";
import { updateLine, type TextPart } from "./model";

const Parts = ({ parts }: { parts: TextPart[] }) => (
  <>{parts.map((p, i) => (p.bold ? <strong key={i}>{p.text}</strong> : <span key={i}>{p.text}</span>))}</>
);

export function UpdateLine() {
  const state = useUpdateStore();
  const [confirm, setConfirm] = useState(false);
  const line = updateLine(state);

  const onClick = () => {
    const store = useUpdateStore.getState();
    if (store.status === "downloaded") setConfirm(true);
    else if (store.status === "available") void store.download();
    else void store.check();
  };

  return (
    <div className="qv-update">
      <Tooltip content={<Parts parts={line.hint} />} describe={false}>
        <button type="button" className="qv-update__line" aria-label={line.label} disabled={line.busy} onClick={onClick}>
          <span className={`qv-status qv-status--${line.dot}`}><span className="qv-status__dot" aria-hidden="true" /></span>
          <span className="qv-update__text"><Parts parts={line.text} /></span>
          {line.progress !== undefined ? (
            <span className="qv-update__bar" aria-hidden="true"><span style={{ width: `${line.progress}%` }} /></span>
          ) : line.version ? (
            <span className="qv-update__version">v{line.version}</span>
          ) : null}
        </button>
      </Tooltip>
      {confirm && state.status === "downloaded" && (
        <div role="alert" className="qv-update__confirm">
          <p>Restart Quorvelle? Running terminal sessions will close.</p>
          <div className="qv-floating-menu__actions">
            <Button size="sm" variant="primary" onClick={() => { setConfirm(false); desktopApi()?.update.install(); }}>
              Restart now
            </Button>
            <Button size="sm" onClick={() => setConfirm(false)}>Cancel</Button>
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * The profile button's two lines. The second is empty when it would repeat the
 * first (the local account is named "Local account").
 */
export function profileLines(user: { name?: string; email?: string } | null): { display: string; second: string } {
  const name = user?.name?.trim() || "";
  const email = user?.email?.trim() || "";
  const display = name || email || "Profile";
  const second = name && email && email !== name ? email : "Local account";
  return { display, second: second === display ? "" : second };
}

/** The footer; `compact` leaves out the update line (the chat page's sidebar). */
export function SidebarFooter({ onSettings, onProfile, compact = false }: { onSettings(): void; onProfile(): void; compact?: boolean }) {
  const user = useAuthStore((s) => s.user);
  const dark = useThemeSettingsStore((s) => s.theme.isDark);
  const settingsBinding = useShortcutBinding("settings");
  const { display, second } = profileLines(user);
  return (
    <footer className="qv-sidebar__footer" aria-label="Profile and application controls">
      {!compact && <UpdateLine />}
      <div className="qv-sidebar__footer-row">
        <button type="button" className="qv-profile" aria-label="Open profile" onClick={onProfile}>
          <span className="qv-profile__avatar" aria-hidden="true">{display.charAt(0).toUpperCase()}</span>
          <span className="qv-profile__text">
            <span className="qv-profile__name">{display}</span>
            {second && <span className="qv-profile__second">{second}</span>}
          </span>
        </button>
        <IconButton icon={dark ? "sun" : "moon"} label={dark ? "Switch to light mode" : "Switch to dark mode"} size="sm"
          onClick={() => useThemeSettingsStore.getState().setColorMode(dark ? "light" : "dark")} />
        <IconButton icon="settings" label="Open settings" binding={settingsBinding} size="sm" onClick={onSettings} />
      </div>
    </footer>
  );
}
