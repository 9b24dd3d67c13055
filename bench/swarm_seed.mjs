// The swarm the window benchmarks launch: twelve agents in four roles, stored
// the way the page keeps them, ready at the wizard's launch step.

const ROLES = [['coordinator', 2], ['builder', 6], ['scout', 2], ['reviewer', 2]];

export const twelveAgents = () => ROLES.flatMap(([role, n]) => Array.from({ length: n }, (_, i) => ({
  id: `${role}-${i + 1}`, role, label: `${role[0].toUpperCase()}${role.slice(1)} ${i + 1}`, cliType: 'claude', status: 'idle',
})));

// Local-storage entries of one workspace in `project` with a swarm session on it.
export function swarmStorage({ workspaceId, project, swarmId, mission }) {
  return {
    'workspace-command-grid-workspaces': {
      state: {
        workspaces: [{ id: workspaceId, name: 'bench', workingDirectory: project, createdAt: 1, lastUsed: 1, slots: [] }],
        activeWorkspaceId: workspaceId,
      },
      version: 0,
    },
    'quorvelle-product-sessions': {
      state: {
        sessions: [{ id: 'bench-session', workspaceId, product: 'quorswarm', name: 'Bench', snapshot: {} }],
        active: { quorswarm: 'bench-session' },
      },
      version: 0,
    },
    'quorvelle-swarm': {
      state: {
        swarm: {
          id: swarmId,
          config: { name: 'Bench swarm', directory: project, mission, agents: twelveAgents(), skills: [], contextFiles: [] },
          status: 'configuring', wizardStep: 'launch', tasks: [], createdAt: 1, startedAt: null, completedAt: null,
        },
        swarmHistory: [], swarmSessionId: null, swarmPath: null,
      },
      version: 2,
    },
  };
}
