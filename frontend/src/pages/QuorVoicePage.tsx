import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The QuorVoice page; its own module is loaded when the route first shows. */
export default function QuorVoicePage() {
  return <RoutePlaceholder title="QuorVoice" page="QuorVoicePage" />;
}
