// The QuorVoice page: the workspace sidebar beside the dictation settings.
import { Icon } from "../components/Icon";
import { MODULES } from "../home/modules";
import { WorkspaceSidebar, useSidebarCallbacks } from "../sidebar/WorkspaceSidebar";
import { useVoiceController } from "../voice/useVoiceController";
import { VoiceSettingsForm } from "../voice/VoiceSettingsForm";
import "../home/home.css";
import "../voice/voice.css";

export default function QuorVoicePage() {
  const callbacks = useSidebarCallbacks();
  const voice = useVoiceController();
  const module = MODULES.find((m) => m.id === "voice");
  return (
    <div className="qv-page-with-sidebar" data-page="QuorVoicePage">
      <WorkspaceSidebar {...callbacks} />
      <main className="qv-voice-page__main">
        <header className="qv-voice-page__head">
          <span className="qv-module-tile" data-module="voice" style={{ width: 40, height: 40 }}>
            <Icon name="voice" size={20} />
          </span>
          <div>
            <h1>QuorVoice</h1>
            <p>{module?.description}</p>
          </div>
        </header>
        <h2 className="qv-visually-hidden">Dictation settings</h2>
        <VoiceSettingsForm controller={voice} />
      </main>
    </div>
  );
}
