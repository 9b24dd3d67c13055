import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The QuorBoard page; its own module is loaded when the route first shows. */
export default function TasksPage() {
  return <RoutePlaceholder title="QuorBoard" page="TasksPage" />;
}
