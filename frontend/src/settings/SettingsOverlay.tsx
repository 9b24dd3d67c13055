import { lazy, Suspense } from "react";

const SettingsPage = lazy(() => import("./SettingsPage").then((m) => ({ default: m.SettingsPage })));

/** The settings page over the whole window, opened on `tab`; closing it returns to the page below. */
export function SettingsOverlay({ tab, onClose }: { tab: string; onClose(): void }) {
  return (
    <div className="qv-settings-overlay" role="dialog" aria-modal="true" aria-label="Settings">
      <Suspense fallback={null}>
        <SettingsPage initialTab={tab} onClose={onClose} />
      </Suspense>
    </div>
  );
}
