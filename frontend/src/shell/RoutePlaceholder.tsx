import { useLocation } from "react-router";

/** What a route shows until its page is built. */
export function RoutePlaceholder({ title, page }: { title: string; page: string }) {
  const location = useLocation();
  return (
    <section className="qv-route-placeholder" data-page={page} aria-label={title}>
      <h1 className="qv-route-placeholder__title">{title}</h1>
      <p className="qv-route-placeholder__path">{location.pathname}</p>
    </section>
  );
}
