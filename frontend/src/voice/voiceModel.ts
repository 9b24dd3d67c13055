// Dictation's tables as the back end knows them, the settings check, the
// status reader and the user-facing error texts.

export type VoiceProvider = "groq" | "openai";
export type VoiceState = "idle" | "recording" | "transcribing";
export type OutputTarget = "clipboard" | "focused-app";

export interface VoiceSettings {
  enabled: boolean;
  provider: string;
  model: string;
  language: string;
  shortcut: string;
  outputTarget: string;
}

export interface VoiceStatus {
  state: VoiceState;
  level: number;
  error: string | null;
}

export const DEFAULT_VOICE_SETTINGS: VoiceSettings = {
  enabled: false,
  provider: "groq",
  model: "whisper-large-v3-turbo",
  language: "auto",
  shortcut: "F9",
  outputTarget: "clipboard",
};

export const IDLE_STATUS: VoiceStatus = { state: "idle", level: 0, error: null };

/** Providers in menu order; each one's first model is chosen when switching to it. */
export const PROVIDERS: ReadonlyArray<{ id: VoiceProvider; label: string; models: readonly string[] }> = [
  { id: "groq", label: "Groq", models: ["whisper-large-v3-turbo", "whisper-large-v3", "distil-whisper-large-v3-en"] },
  { id: "openai", label: "OpenAI", models: ["gpt-4o-transcribe", "whisper-1"] },
];

export const ENGLISH_ONLY_MODEL = "distil-whisper-large-v3-en";

export const LANGUAGES: ReadonlyArray<{ code: string; label: string }> = [
  { code: "auto", label: "Auto-detect" },
  { code: "en", label: "English" },
  { code: "hu", label: "Hungarian" },
  { code: "de", label: "German" },
  { code: "fr", label: "French" },
  { code: "es", label: "Spanish" },
  { code: "it", label: "Italian" },
  { code: "pt", label: "Portuguese" },
  { code: "ja", label: "Japanese" },
  { code: "ko", label: "Korean" },
  { code: "zh", label: "Chinese" },
  { code: "uk", label: "Ukrainian" },
  { code: "pl", label: "Polish" },
  { code: "nl", label: "Dutch" },
];

export const OUTPUT_TARGETS: ReadonlyArray<{ id: OutputTarget; label: string }> = [
  { id: "clipboard", label: "Clipboard" },
  { id: "focused-app", label: "Paste into focused app" },
];

const MODIFIERS = ["Ctrl", "Alt", "Shift", "Super", "CommandOrControl"];
const FUNCTION_KEY = /^F(?:[1-9]|1[0-9]|2[0-4])$/;

export function modelsOf(provider: string): readonly string[] {
  return PROVIDERS.find((p) => p.id === provider)?.models ?? [];
}

/** Up to four distinct modifiers and F1 to F24, joined by "+"; nothing is trimmed. */
export function shortcutValid(shortcut: string): boolean {
  const parts = shortcut.split("+");
  if (parts.length > 5) return false;
  const key = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1);
  return FUNCTION_KEY.test(key) && new Set(modifiers).size === modifiers.length && modifiers.every((m) => MODIFIERS.includes(m));
}

/** Whether a value is settings the back end accepts (the same rules as its own check). */
export function settingsValid(value: unknown): value is VoiceSettings {
  if (!value || typeof value !== "object") return false;
  const s = value as Record<string, unknown>;
  if (typeof s.enabled !== "boolean") return false;
  for (const key of ["provider", "model", "language", "shortcut", "outputTarget"]) {
    if (typeof s[key] !== "string") return false;
  }
  const v = s as unknown as VoiceSettings;
  if (!modelsOf(v.provider).includes(v.model)) return false;
  if (!LANGUAGES.some((l) => l.code === v.language)) return false;
  if (v.model === ENGLISH_ONLY_MODEL && v.language !== "auto" && v.language !== "en") return false;
  if (v.outputTarget !== "clipboard" && v.outputTarget !== "focused-app") return false;
  return shortcutValid(v.shortcut);
}

/** Only the settings' six fields, so nothing else travels to the back end. */
export function pickSettings(s: VoiceSettings): VoiceSettings {
  return {
    enabled: s.enabled, provider: s.provider, model: s.model, language: s.language, shortcut: s.shortcut,
    outputTarget: s.outputTarget,
  };
}

const clampLevel = (level: unknown): number =>
  typeof level === "number" && Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;

export { clampLevel };

/** A status from the back end, or nothing when its state is not one of the three. */
export function readStatus(value: unknown): VoiceStatus | null {
  if (!value || typeof value !== "object") return null;
  const s = value as Record<string, unknown>;
  if (s.state !== "idle" && s.state !== "recording" && s.state !== "transcribing") return null;
  return { state: s.state, level: clampLevel(s.level), error: typeof s.error === "string" ? s.error : null };
}

const SETTINGS_TEXT = "Choose a supported shortcut, provider, model and language.";
const SAVE_TEXT = "Could not save QuorVoice settings.";

export const VOICE_ERROR_TEXTS: Readonly<Record<string, string>> = {
  "not signed in": "Sign in to use QuorVoice.",
  "request replayed": "This recording was already submitted. Please record it again.",
  "too many transcription requests": "Too many requests. Please try again in a minute.",
  "recording too long": "This recording is too long for the selected provider.",
  "transcription timed out": "Transcription took too long. Please try again.",
  "voice cloud is not configured": "QuorVoice cloud is not configured in this build.",
  "voice cloud unavailable": "Could not reach QuorVoice cloud. Check your connection.",
  "voice cloud request failed": "Transcription failed. Please try again.",
  "no audio captured": "No audio was captured. Hold the shortcut a little longer.",
  "no microphone available": "No microphone found. Connect a microphone and try again.",
  "microphone unavailable": "Microphone unavailable. Check your device and microphone permissions.",
  "microphone disconnected": "The microphone was disconnected during recording.",
  "paste unavailable; transcript copied to clipboard": "Pasting failed — the transcript is on your clipboard",
  "clipboard unavailable": "Could not copy the transcript to the clipboard.",
  "transcript contains unsupported control characters": "The transcript contained unsupported characters and was discarded.",
  "shortcut unavailable": "Could not register this shortcut. Another app may be using it.",
  "voice is busy": "QuorVoice is busy. Finish the current recording first.",
  "voice is disabled": "Turn on QuorVoice in Settings first.",
  "voice settings unavailable": SAVE_TEXT,
  "could not save voice settings": SAVE_TEXT,
  "widget unavailable": "Could not open the voice widget.",
  "unsupported provider or model": SETTINGS_TEXT,
  "unsupported language": SETTINGS_TEXT,
  "unsupported output target": SETTINGS_TEXT,
  "unsupported shortcut": SETTINGS_TEXT,
  "unsupported shortcut modifier": SETTINGS_TEXT,
  "invalid settings": SETTINGS_TEXT,
  "this model supports English only": "This model supports English only.",
  "shortcut must end in F1 through F24": "The shortcut must end in a function key (F1–F24).",
};

export const FALLBACK_ERROR_TEXT = "QuorVoice could not complete this action. Please try again.";

/** The line shown for a back-end or local error (a text, an Error, or anything else). */
export function voiceErrorText(error: unknown): string {
  const raw = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return VOICE_ERROR_TEXTS[raw.trim()] ?? FALLBACK_ERROR_TEXT;
}

export const SETTINGS_INVALID_TEXT = SETTINGS_TEXT;

/** The back end's reason for "there is no capture device", before or at a recording. */
export const NO_MICROPHONE = "no microphone available";

/** Why dictation cannot work at all on this install, as the views say it instead of "Ready". */
export const VOICE_UNAVAILABLE_TEXTS: Readonly<Record<string, string>> = {
  "voice cloud is not configured":
    "Dictation is not available in this build: it has no QuorVoice cloud and no sign-in.",
};

/** The status's raw reason that dictation cannot work (trimmed), or null when it can (as far as the back end knows). */
export function readUnavailableReason(value: unknown): string | null {
  const reason = value && typeof value === "object" ? (value as { unavailable?: unknown }).unavailable : undefined;
  if (typeof reason !== "string" || reason.trim() === "") return null;
  return reason.trim();
}

/** The sentence shown for a reason of `readUnavailableReason` (no microphone: the error table's line). */
export function unavailableText(reason: string): string {
  return VOICE_UNAVAILABLE_TEXTS[reason] ?? voiceErrorText(reason);
}

/** The status's reason that dictation cannot work, as shown, or null when it can. */
export function readUnavailable(value: unknown): string | null {
  const reason = readUnavailableReason(value);
  return reason === null ? null : unavailableText(reason);
}
