import { Suspense, useRef, type ReactNode } from "react";
import { Navigate, Route, Routes, useLocation, type Location } from "react-router";
import { PAGE_ENTRIES, routePatterns, type PageEntry } from "./pageTable";
import { PageLoading } from "./PageStatus";
import { ProductGuard } from "./ProductGuard";
import { PageActiveContext } from "../components/keepAlive";
import { HOST_KEYS, hostForPath, type HostKey } from "./routing";

function Redirect({ to, keepState }: { to: string; keepState?: boolean }) {
  const location = useLocation();
  return <Navigate to={to} replace state={keepState ? location.state : undefined} />;
}

/** What an entry shows at its paths. */
function content(e: PageEntry): ReactNode {
  if (e.redirect) return <Redirect to={e.redirect.to} keepState={e.redirect.keepState} />;
  const Page = e.page;
  const body = Page ? <Page /> : (e.render?.() ?? null);
  return e.guard ? <ProductGuard product={e.guard}>{body}</ProductGuard> : body;
}

const routesOf = (entries: readonly PageEntry[]) =>
  entries.flatMap((e) => routePatterns(e).map((p) => <Route key={p} path={p} element={content(e)} />));

/** The ordinary route table; the kept-alive paths render nothing here. */
function RouteTable() {
  return (
    <Routes>
      {routesOf(PAGE_ENTRIES.filter((e) => !e.host))}
      <Route path="*" element={null} />
    </Routes>
  );
}

/**
 * A host renders its page at the location where it was last shown. Hidden,
 * it stays mounted (terminals and subscriptions go on) but is not displayed,
 * hidden from assistive technology, and told it is not active.
 */
function KeptAliveHost({ hostKey, location, active }: { hostKey: HostKey; location: Location; active: boolean }) {
  return (
    <div className="qv-kept-alive" data-host={hostKey} hidden={!active} aria-hidden={active ? undefined : true}
      inert={!active || undefined}>
      <PageActiveContext.Provider value={active}>
        <Suspense fallback={<PageLoading />}>
          <Routes location={location}>{routesOf(PAGE_ENTRIES.filter((e) => e.host === hostKey))}</Routes>
        </Suspense>
      </PageActiveContext.Provider>
    </div>
  );
}

/** The routed body: the route table plus every kept-alive host visited so far. */
export function AppRoutes() {
  const location = useLocation();
  const remembered = useRef(new Map<HostKey, Location>());
  const current = hostForPath(location.pathname);
  if (current) remembered.current.set(current, location);

  return (
    <div className="qv-body">
      <Suspense fallback={<PageLoading />}>
        <RouteTable />
      </Suspense>
      {HOST_KEYS.filter((k) => remembered.current.has(k)).map((k) => (
        <KeptAliveHost key={k} hostKey={k} location={remembered.current.get(k)!} active={k === current} />
      ))}
    </div>
  );
}
