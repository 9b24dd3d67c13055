import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The QuorSwarm page; its own module is loaded when the route first shows. */
export default function QuorSwarmPage() {
  return <RoutePlaceholder title="QuorSwarm" page="QuorSwarmPage" />;
}
