import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The Workspace page; its own module is loaded when the route first shows. */
export default function WorkspacePage() {
  return <RoutePlaceholder title="Workspace" page="WorkspacePage" />;
}
