// What the swarm end-to-end tests share: the stored state of a workspace with a
// configuring swarm session on the mission step, element helpers, and the walk
// through the wizard to the launch, and the page shown over a stored state.
import { waitFor } from './webdriver.mjs';

const WS_NAME = 'project';

/** The stored local state of workspace `ws` at `folder` with the swarm `swarm` in its session `session`. */
export function swarmSessionState({ ws, session, folder, swarm }) {
  return {
    'workspace-command-grid-workspaces': {
      state: { workspaces: [{ id: ws, name: WS_NAME, workingDirectory: folder, createdAt: 1, lastUsed: 1, slots: [] }], activeWorkspaceId: ws },
      version: 0,
    },
    'quorvelle-product-sessions': {
      state: { sessions: [{ id: session, workspaceId: ws, product: 'quorswarm', name: 'E2E', snapshot: {} }], active: { quorswarm: session } },
      version: 0,
    },
    'quorvelle-swarm': { state: { swarm, swarmHistory: [], swarmSessionId: null, swarmPath: null }, version: 2 },
  };
}

/** Stores `stored` in the page's local storage and reloads the page on the swarm page. */
export async function showStoredSwarm(session, stored) {
  await session.execute(
    `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, JSON.stringify(v));
     location.hash = '#/quorswarm';`,
    [stored],
  );
  await session.request('POST', '/refresh', {});
}

/** Sizes the window to `rect` (when given), grants `folder` and shows the swarm page over `stored`. */
export async function openSwarmOver(session, { folder, stored, rect }) {
  if (rect) await session.request('POST', '/window/rect', rect);
  await session.invoke('dialog_register_directory', { dirPath: folder });
  await showStoredSwarm(session, stored);
}

export async function element(session, xpath) {
  const found = await session.request('POST', '/element', { using: 'xpath', value: xpath });
  return Object.values(found)[0];
}
export const click = async (session, xpath) => session.request('POST', `/element/${await element(session, xpath)}/click`, {});
export const type = async (session, xpath, text) => session.request('POST', `/element/${await element(session, xpath)}/value`, { text });
export const button = (text) => `//button[normalize-space(.)=${JSON.stringify(text)}]`;

/**
 * From the mission step of a seeded swarm whose folder exists: types
 * `mission`, passes the roster of `total` agents, names the swarm `name` and
 * launches it.
 */
export async function launchFromWizard(session, { mission, total, name }) {
  await waitFor(() => session.execute(`return !!document.querySelector('textarea.qv-swarm-mission')`), { what: 'the mission step' });
  await type(session, "//textarea[contains(@class,'qv-swarm-mission')]", mission);
  await waitFor(() => session.execute(`return document.body.textContent.includes('Directory exists')`), { what: 'the folder hint' });
  await click(session, button('Next'));
  await waitFor(() => session.execute(`return document.body.textContent.includes(arguments[0])`, [`${total} total`]),
    { what: 'the roster step' });
  await click(session, button('Next'));
  await type(session, "//input[@placeholder='e.g. Quorvelle v2.0 feature sprint']", name);
  await click(session, button('Launch swarm'));
}
