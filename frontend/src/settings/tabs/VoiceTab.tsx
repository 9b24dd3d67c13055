import { useVoiceController } from "../../voice/useVoiceController";
import { VoiceSettingsForm } from "../../voice/VoiceSettingsForm";
import { SettingsCard } from "../../components/SettingsControls";

/** The QuorVoice tab: the dictation settings form. */
export function VoiceTab() {
  const voice = useVoiceController();
  return (
    <SettingsCard>
      <VoiceSettingsForm controller={voice} />
    </SettingsCard>
  );
}
