#include "swarm/agent_process.hpp"

namespace quorvelle::swarm {

void kill_agent_process(const std::shared_ptr<pty::PtySession>&) {}

}  // namespace quorvelle::swarm
