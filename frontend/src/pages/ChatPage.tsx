import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The Chat page; its own module is loaded when the route first shows. */
export default function ChatPage() {
  return <RoutePlaceholder title="Chat" page="ChatPage" />;
}
