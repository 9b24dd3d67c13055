import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The QuorMemory page; its own module is loaded when the route first shows. */
export default function QuorMemoryPage() {
  return <RoutePlaceholder title="QuorMemory" page="QuorMemoryPage" />;
}
