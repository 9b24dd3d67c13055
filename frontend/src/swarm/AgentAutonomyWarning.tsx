import { Icon } from "../components/Icon";

export const AUTONOMY_WARNING_ID = "swarm-launch-autonomy-warning";

/** Shown while any agent will start with permission prompts skipped. */
export function AgentAutonomyWarning({ show }: { show: boolean }) {
  return (
    <div aria-live="polite">
      {show && (
        <div id={AUTONOMY_WARNING_ID} className="qv-swarm-warning" role="note">
          <Icon name="alert" size={16} />
          <div>
            <p className="qv-swarm-warning__title">Warning: agents run without permission prompts</p>
            <p className="qv-swarm-warning__body">
              Claude agents start with <code>--dangerously-skip-permissions</code> and run commands and edit files without
              asking you first. Content they process (repository files, tasks, web pages) can carry prompt injection that
              abuses this. Only use a working directory you trust.
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
