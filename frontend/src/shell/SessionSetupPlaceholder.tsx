import { useLocation, useSearchParams } from "react-router";

export type SetupProduct = "quorspace" | "quorswarm" | "didevidido";

/** Product a `/sessions/new` query asks for: anything unknown means QuorSpace. */
export function setupProductFromQuery(value: string | null): SetupProduct {
  return value === "quorswarm" || value === "didevidido" ? value : "quorspace";
}

const NAMES: Record<SetupProduct, string> = { quorspace: "QuorSpace", quorswarm: "QuorSwarm", didevidido: "DideVidido" };

/** Session setup route: shows which product and mode the setup opens for. */
export function SessionSetupPlaceholder({ product, createOnly }: { product?: SetupProduct; createOnly?: boolean }) {
  const [params] = useSearchParams();
  const location = useLocation();
  const p = product ?? setupProductFromQuery(params.get("product"));
  return (
    <section className="qv-route-placeholder" data-page="SessionSetup" data-product={p} aria-label={`New ${NAMES[p]} session`}>
      <h1 className="qv-route-placeholder__title">{createOnly ? "New workspace" : `New ${NAMES[p]} session`}</h1>
      <p className="qv-route-placeholder__path">{location.pathname}</p>
    </section>
  );
}
