import { RoutePlaceholder } from "../shell/RoutePlaceholder";

/** The DideVidido page; its own module is loaded when the route first shows. */
export default function DideVididoPage() {
  return <RoutePlaceholder title="DideVidido" page="DideVididoPage" />;
}
