import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { desktopApi, invoke } from "../bridge/desktopBridge";
import { Button, IconButton } from "../components/Button";
import { BrandMark } from "../components/BrandMark";
import { Icon, type IconName } from "../components/Icon";
import { Menu, type MenuItem } from "../components/Menu";
import { Badge } from "../components/Badge";
import { useShortcutBinding } from "../shortcuts/shortcuts";
import { useNotificationStore } from "../stores/notificationStore";
import { useUiStore } from "../stores/uiStore";
import { useUpdateStore } from "../stores/updateStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { pagePath } from "./pageTable";
import { ModeSwitch } from "./ModeSwitch";
import { titleBarShowsSettings } from "./routing";
import { MISSING_SHELL_TEXT, missingShells, SHELL_TYPES, type ShellType } from "../terminal/shells";
import { SshDialog } from "../terminal/SshDialog";
import "./notifications.css";

/** New-session products, in menu order. */
export const NEW_SESSION_PRODUCTS: ReadonlyArray<{ name: string; route: string; icon: IconName; module: string }> = [
  { name: "QuorSpace", route: pagePath("quorspaceSetup"), icon: "space", module: "space" },
  { name: "QuorSwarm", route: `${pagePath("sessionSetup")}?product=quorswarm`, icon: "swarm", module: "swarm" },
  { name: "DideVidido", route: `${pagePath("sessionSetup")}?product=didevidido`, icon: "canvas", module: "canvas" },
  { name: "QuorBoard", route: pagePath("board"), icon: "board", module: "board" },
  { name: "QuorMemory", route: pagePath("memory"), icon: "memory", module: "memory" },
];

const INTERACTIVE = "button, a, input, select, textarea, [role='menu'], [role='radiogroup'], [data-no-drag]";

/** Presses on empty title-bar space move the window; a double press toggles maximised. */
function onDragRegionPointerDown(e: PointerEvent<HTMLElement>) {
  if (e.button !== 0 || (e.target as Element).closest(INTERACTIVE)) return;
  const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
  invoke(cmd).catch(() => {});
}

type OpenMenu = "new" | "shell" | null;

/**
 * The title bar's notifications: none yet, a disabled bell; otherwise the
 * bell with their count opens their list, and choosing one dismisses it and
 * goes where it is dealt with.
 */
function NotificationsButton() {
  const items = useNotificationStore((s) => s.items);
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const navigate = useNavigate();
  if (items.length === 0) {
    return (
      <IconButton icon="bell" label="Notifications" tooltip="Notifications are coming soon" aria-disabled="true"
        className="qv-is-disabled" onClick={(e) => e.preventDefault()} />
    );
  }
  const count = `${items.length} notification${items.length === 1 ? "" : "s"}`;
  const menuItems: MenuItem[] = items.map((n) => ({
    key: n.key,
    ariaLabel: `${n.title}: ${n.text}`,
    label: (
      <span className="qv-notification">
        <strong>{n.title}</strong>
        <span>{n.text}</span>
      </span>
    ),
    icon: <Icon name="alert" size={14} />,
    onSelect: () => {
      useNotificationStore.getState().dismiss(n.key);
      if (n.path) navigate(n.path);
    },
  }));
  return (
    <span className="qv-notifications">
      <IconButton ref={anchor} icon="bell" label="Notifications" tooltip={count} aria-haspopup="menu" aria-expanded={open}
        aria-describedby="qv-notifications-count" onClick={() => setOpen(!open)} />
      <span id="qv-notifications-count" className="qv-visually-hidden">{count}</span>
      <span className="qv-notifications__dot" aria-hidden="true">{items.length}</span>
      <Menu open={open} onClose={() => setOpen(false)} anchorRef={anchor} label="Notifications" heading="Notifications"
        items={menuItems} />
    </span>
  );
}

export function TitleBar({ minimal = false }: { minimal?: boolean }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const version = useUpdateStore((s) => s.version);
  const sidebarVisible = useUiStore((s) => s.landingSidebarVisible);
  const sidebarBinding = useShortcutBinding("sidebar");
  const settingsBinding = useShortcutBinding("settings");
  const newRef = useRef<HTMLButtonElement>(null);
  const caretRef = useRef<HTMLButtonElement>(null);
  const [menu, setMenu] = useState<OpenMenu>(null);
  const [sshOpen, setSshOpen] = useState(false);

  useEffect(() => setMenu(null), [pathname]);
  // Which of the named shells this machine lacks, asked again each time the shell menu opens.
  const [missing, setMissing] = useState<ReadonlySet<string>>(() => new Set());
  useEffect(() => {
    if (menu !== "shell") return;
    let current = true;
    desktopApi()?.terminal.shells()
      .then((reply) => current && setMissing(missingShells(reply)))
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [menu]);

  const win = desktopApi()?.window;
  const onHome = pathname === pagePath("home");

  const nextName = (prefix: string) => `${prefix} ${useWorkspaceStore.getState().workspaces.length + 1}`;
  const openWorkspace = (name: string, command: string) => {
    const id = useWorkspaceStore.getState().createWorkspace(name, 1, "", command);
    if (id) navigate(pagePath("workspace"));
  };
  const chooseShell = (shell: ShellType) => {
    if (shell.id === "ssh") setSshOpen(true);
    else openWorkspace(nextName(shell.name), shell.command);
  };

  const newItems: MenuItem[] = NEW_SESSION_PRODUCTS.map((p) => ({
    key: p.name,
    label: p.name,
    ariaLabel: `New ${p.name} workspace`,
    icon: <span className="qv-module-tile qv-module-tile--xs" data-module={p.module}><Icon name={p.icon} size={14} /></span>,
    onSelect: () => navigate(p.route),
  }));
  const shellItems: MenuItem[] = SHELL_TYPES.map((s) => {
    const absent = s.command !== "" && missing.has(s.command);
    return {
      key: s.id,
      label: s.name,
      ariaLabel: `Create workspace with ${s.name}`,
      icon: <Icon name={s.id === "ssh" ? "globe" : "terminal"} size={14} />,
      trailing: absent ? <span className="qv-menu__missing">Not installed</span> : <Badge>{s.badge}</Badge>,
      disabled: absent,
      onSelect: () => chooseShell(s),
    };
  });

  const openOnArrow = (which: Exclude<OpenMenu, null>) => (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setMenu(which);
    }
  };

  return (
    <header className="qv-titlebar" data-drag-region onPointerDown={onDragRegionPointerDown}>
      <div className="qv-titlebar__start">
        <button type="button" className="qv-titlebar__brand" aria-label="Quorvelle home" onClick={() => navigate(pagePath("home"))}>
          <BrandMark size={18} />
          <span className="qv-titlebar__name">Quorvelle</span>
          {version && <span className="qv-titlebar__version">v{version}</span>}
        </button>
        {!minimal && (
          <>
            <span className="qv-titlebar__divider" aria-hidden="true" />
            {onHome && (
              <IconButton icon="sidebar" label={sidebarVisible ? "Collapse sidebar" : "Expand sidebar"} binding={sidebarBinding}
                onClick={() => useUiStore.getState().toggleLandingSidebar()} />
            )}
            <div className="qv-split-button">
              <Button ref={newRef} size="sm" variant="ghost" icon="plus" aria-label="New workspace" aria-haspopup="menu"
                aria-expanded={menu === "new"} onClick={() => setMenu(menu === "new" ? null : "new")} onKeyDown={openOnArrow("new")}>
                New
              </Button>
              <button ref={caretRef} type="button" className="qv-split-button__caret" aria-label="Shell type options"
                aria-haspopup="menu" aria-expanded={menu === "shell"} onClick={() => setMenu(menu === "shell" ? null : "shell")}
                onKeyDown={openOnArrow("shell")}>
                <Icon name="chevronDown" size={14} />
              </button>
            </div>
            <Menu open={menu === "new"} onClose={() => setMenu(null)} anchorRef={newRef} label="New workspace product type"
              heading="New session" items={newItems} />
            <Menu open={menu === "shell"} onClose={() => setMenu(null)} anchorRef={caretRef} label="Shell type options"
              heading="New terminal with" items={shellItems} disabledReason={MISSING_SHELL_TEXT} />
          </>
        )}
      </div>
      <div className="qv-titlebar__middle">{!minimal && <ModeSwitch />}</div>
      <div className="qv-titlebar__end">
        {!minimal && (
          <>
            <IconButton icon="home" label="Go to home screen" tooltip="Home" onClick={() => navigate(pagePath("home"))} />
            <NotificationsButton />
            {titleBarShowsSettings(pathname, sidebarVisible) && (
              <IconButton icon="settings" label="Open settings" binding={settingsBinding} onClick={() => navigate(pagePath("settings"))} />
            )}
          </>
        )}
        <div className="qv-captions" role="group" aria-label="Window controls">
          <button type="button" className="qv-caption" aria-label="Minimize window" onClick={() => win?.minimize().catch(() => {})}>
            <Icon name="windowMinimize" size={14} />
          </button>
          <button type="button" className="qv-caption" aria-label="Maximize window" onClick={() => win?.maximize().catch(() => {})}>
            <Icon name="windowMaximize" size={12} />
          </button>
          <button type="button" className="qv-caption qv-caption--close" aria-label="Close window" onClick={() => win?.close().catch(() => {})}>
            <Icon name="windowClose" size={14} />
          </button>
        </div>
      </div>
      {sshOpen && (
        <SshDialog open onCancel={() => setSshOpen(false)} onConnect={(command) => {
          setSshOpen(false);
          openWorkspace(nextName("SSH"), command);
        }} />
      )}
    </header>
  );
}
