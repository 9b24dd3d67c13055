import { createContext, useContext } from "react";

/** False while a kept-alive page is hidden behind another route. */
export const PageActiveContext = createContext(true);

/**
 * Whether the page is the one showing. A hidden kept-alive page keeps its
 * state and terminals but must not act on the route (switch workspace,
 * redirect) while another route shows.
 */
export function usePageActive(): boolean {
  return useContext(PageActiveContext);
}
