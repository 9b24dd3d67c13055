// The agents' processes: spawn, exit watching, typing, resizing and killing.
#pragma once

#include <memory>

namespace quorvelle::pty {
class PtySession;
}

namespace quorvelle::swarm {

// Ends an agent's process (its whole session) and closes its terminal.
// A null session or one that already ended is ignored.
void kill_agent_process(const std::shared_ptr<pty::PtySession>& session);

}  // namespace quorvelle::swarm
