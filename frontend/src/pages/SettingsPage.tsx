import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The Settings page; its own module is loaded when the route first shows. */
export default function SettingsPage() {
  return <RoutePlaceholder title="Settings" page="SettingsPage" />;
}
