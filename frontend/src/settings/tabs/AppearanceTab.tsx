import type { CSSProperties } from "react";
import { Icon } from "../../components/Icon";
import { SegmentedControl } from "../../components/SegmentedControl";
import { allThemes, type Theme } from "../../theme/themes";
import { useThemeSettingsStore } from "../../theme/themeSettingsStore";
import { SettingsCard, SettingsGroupHeading, SettingsRow } from "../../components/SettingsControls";

type Mode = "dark" | "light";

/** The custom properties that paint a theme card's miniature window. */
export function previewStyle(theme: Theme): CSSProperties {
  const c = theme.colors;
  return {
    ["--preview-bg" as string]: c.background,
    ["--preview-surface" as string]: c.surface,
    ["--preview-border" as string]: c.border,
    ["--preview-text" as string]: c.text,
    ["--preview-muted" as string]: c.textMuted,
    ["--preview-primary" as string]: c.primary,
    ["--preview-success" as string]: c.success,
    ["--preview-error" as string]: c.error,
  };
}

export function AppearanceTab() {
  const { theme, darkThemeId, lightThemeId, setTheme, setColorMode } = useThemeSettingsStore();
  const mode: Mode = theme.isDark ? "dark" : "light";

  const section = (dark: boolean) => {
    const own: Mode = dark ? "dark" : "light";
    const remembered = dark ? darkThemeId : lightThemeId;
    return (
      <section key={own}>
        <SettingsGroupHeading>{dark ? "Dark themes" : "Light themes"}</SettingsGroupHeading>
        <div className="qv-theme-cards">
          {allThemes.filter((t) => t.isDark === dark).map((t) => {
            const pressed = t.id === remembered;
            return (
              <button key={t.id} type="button" className="qv-theme-card" aria-pressed={pressed} aria-label={t.name} onClick={() => setTheme(t)}>
                <span className="qv-theme-card__preview" style={previewStyle(t)} aria-hidden="true">
                  <span className="qv-theme-card__bar"><i /><i /><i /></span>
                  <span className="qv-theme-card__body">
                    <span className="qv-theme-card__side" />
                    <span className="qv-theme-card__main">
                      <span className="qv-theme-card__line qv-theme-card__line--text" />
                      <span className="qv-theme-card__line qv-theme-card__line--muted" />
                      <span className="qv-theme-card__line qv-theme-card__line--primary" />
                      <span className="qv-theme-card__dots"><i className="ok" /><i className="bad" /></span>
                    </span>
                  </span>
                </span>
                <span className="qv-theme-card__name">
                  {t.name}
                  {pressed && <Icon name="check" size={14} aria-hidden="true" />}
                </span>
                <span className="qv-theme-card__description">{t.description}</span>
              </button>
            );
          })}
        </div>
        <p className="qv-settings-note">
          {mode === own ? `In use now. Quorvelle keeps this pick while it is ${own}.` : `Picking one switches Quorvelle to ${own}.`}
        </p>
      </section>
    );
  };

  return (
    <>
      <section>
        <SettingsGroupHeading>Mode</SettingsGroupHeading>
        <SettingsCard>
          <SettingsRow title="Color mode" description="Dark or light. Each remembers its own theme, and terminals match.">
            <SegmentedControl<Mode>
              label="Color mode"
              options={[{ value: "light", label: "Light" }, { value: "dark", label: "Dark" }]}
              value={mode}
              onChange={(m) => m !== mode && setColorMode(m)}
            />
          </SettingsRow>
        </SettingsCard>
      </section>
      {section(true)}
      {section(false)}
    </>
  );
}
