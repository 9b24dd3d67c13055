import { useParams } from "react-router";
import { SettingsPage as Page } from "../settings/SettingsPage";

/** The Settings page on `/settings` and `/settings/:tab`. */
export default function SettingsPage() {
  const { tab } = useParams();
  return <Page routeTab={tab} />;
}
