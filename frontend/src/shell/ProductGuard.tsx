import { useEffect, type ReactNode } from "react";
import { useProductSessionStore, type SessionProduct } from "../stores/productSessionStore";
import { useWorkspaceStore } from "../stores/workspaceStore";
import { usePageActive } from "../components/keepAlive";
import { SessionSetupPage } from "./pageTable";

/**
 * Shows the product's page only while it has a live session in an existing
 * workspace; otherwise the session setup for that product, on the same path.
 */
export function ProductGuard({ product, children }: { product: SessionProduct; children: ReactNode }) {
  const active = usePageActive();
  const sessionId = useProductSessionStore((s) => s.active[product]);
  const session = useProductSessionStore((s) => s.sessions.find((x) => x.id === sessionId));
  const workspaceExists = useWorkspaceStore((s) => !!session && s.workspaces.some((w) => w.id === session.workspaceId));

  useEffect(() => {
    if (active) useProductSessionStore.getState().recoverCurrent(product);
  }, [product, active]);

  if (!session || !workspaceExists) return <SessionSetupPage product={product} />;
  return <>{children}</>;
}
