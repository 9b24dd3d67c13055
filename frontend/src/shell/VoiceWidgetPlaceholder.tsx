import { BrandMark } from "../components/BrandMark";

/** The dictation widget window's content. */
export function VoiceWidgetPlaceholder() {
  return (
    <main className="qv-voice-widget" data-page="VoiceWidget" aria-label="QuorVoice">
      <BrandMark size={20} />
      <span>QuorVoice</span>
    </main>
  );
}
