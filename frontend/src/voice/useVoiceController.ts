// One view's state of dictation: the settings and status as the back end
// announces them, the error to show, and actions that run one at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { voiceApi } from "../bridge/desktopBridge";
import {
  DEFAULT_VOICE_SETTINGS, IDLE_STATUS, NO_MICROPHONE, clampLevel, pickSettings, readStatus, readUnavailableReason,
  settingsValid, unavailableText, voiceErrorText, type VoiceSettings, type VoiceStatus,
} from "./voiceModel";

export interface VoiceController {
  settings: VoiceSettings;
  status: VoiceStatus;
  error: string | null;
  ready: boolean;
  /** Why dictation cannot work on this install (shown instead of offering it), or null. */
  unavailable: string | null;
  /** The reason is that no microphone was found: a passing state, so trying again is offered (and checks again). */
  microphoneMissing: boolean;
  pending: boolean;
  isRecording: boolean;
  saveSettings(settings: VoiceSettings): Promise<boolean>;
  startRecording(): Promise<boolean>;
  stopRecording(): Promise<boolean>;
  cancelRecording(): Promise<boolean>;
  showWidget(): Promise<boolean>;
}

export function useVoiceController(): VoiceController {
  const [settings, setSettings] = useState<VoiceSettings>(DEFAULT_VOICE_SETTINGS);
  const [status, setStatus] = useState<VoiceStatus>(IDLE_STATUS);
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const [reason, setReasonState] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const live = useRef(true);
  const busy = useRef(false);
  const reasonRef = useRef<string | null>(null);

  const setReason = useCallback((next: string | null) => {
    reasonRef.current = next;
    setReasonState(next);
  }, []);

  // The reason is asked with the status: when the view shows (and when its
  // window is shown again) and when the user tries again, never per render.
  const recheck = useCallback(async (): Promise<string | null> => {
    const next = readUnavailableReason(await voiceApi.getStatus());
    if (live.current) setReason(next);
    return next;
  }, [setReason]);

  const applyStatus = useCallback((value: unknown) => {
    const s = readStatus(value);
    if (!s) return;
    setStatus(s);
    if (s.error !== null) setError(voiceErrorText(s.error));
    else if (s.state === "recording") setError(null);
    // A recording that found no microphone (the shortcut's, or another
    // view's) says so from now on; one that got audio shows there is one.
    if (s.error?.trim() === NO_MICROPHONE) setReason(NO_MICROPHONE);
    else if (s.state === "transcribing" && reasonRef.current === NO_MICROPHONE) setReason(null);
  }, [setReason]);

  useEffect(() => {
    live.current = true;
    let closed = false;
    let settingsEvent = false;
    let statusEvent = false;
    const removers: Array<() => void> = [];
    const subscriptions = [
      voiceApi.onStatus((p) => {
        if (closed) return;
        statusEvent = true;
        applyStatus(p);
      }),
      voiceApi.onLevel((p) => {
        if (closed) return;
        setStatus((s) => ({ ...s, level: clampLevel(p) }));
      }),
      voiceApi.onSettings((p) => {
        if (closed || !settingsValid(p)) return;
        settingsEvent = true;
        setSettings(pickSettings(p));
      }),
    ];
    (async () => {
      const results = await Promise.allSettled(subscriptions);
      for (const r of results) {
        if (r.status === "fulfilled") {
          if (closed) r.value();
          else removers.push(r.value);
        }
      }
      if (closed) return;
      const failed = results.find((r) => r.status === "rejected");
      if (failed) throw (failed as PromiseRejectedResult).reason;
      const [readSettings, readStatusReply] = await Promise.all([voiceApi.getSettings(), voiceApi.getStatus()]);
      if (closed) return;
      if (!settingsEvent) {
        if (!settingsValid(readSettings)) throw "invalid settings";
        setSettings(pickSettings(readSettings));
      }
      if (!statusEvent) applyStatus(readStatusReply);
      setReason(readUnavailableReason(readStatusReply));
      setReady(true);
    })().catch((e: unknown) => {
      if (!closed) setError(voiceErrorText(e));
    });
    // The widget's window is hidden and shown again, not reloaded.
    const onVisible = () => {
      if (!closed && document.visibilityState === "visible") void recheck().catch(() => {});
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      closed = true;
      live.current = false;
      document.removeEventListener("visibilitychange", onVisible);
      for (const remove of removers) remove();
    };
  }, [applyStatus, recheck, setReason]);

  const run = useCallback(async (action: () => Promise<unknown>, onSuccess?: () => void): Promise<boolean> => {
    if (busy.current) return false;
    busy.current = true;
    setPending(true);
    setError(null);
    try {
      await action();
      if (live.current) onSuccess?.();
      return true;
    } catch (e) {
      if (live.current) setError(voiceErrorText(e));
      return false;
    } finally {
      busy.current = false;
      if (live.current) setPending(false);
    }
  }, []);

  const saveSettings = useCallback(
    async (next: VoiceSettings) => {
      if (!settingsValid(next)) {
        if (!busy.current) setError(voiceErrorText("invalid settings"));
        return false;
      }
      const clean = pickSettings(next);
      return run(() => voiceApi.setSettings(clean), () => setSettings(clean));
    },
    [run],
  );

  return {
    settings,
    status,
    error,
    ready,
    unavailable: reason === null ? null : unavailableText(reason),
    microphoneMissing: reason === NO_MICROPHONE,
    pending,
    isRecording: status.state === "recording",
    saveSettings,
    // Without a microphone the status is asked again first: one may have been
    // connected since; if not, nothing is started.
    startRecording: useCallback(() => run(async () => {
      if (reasonRef.current === NO_MICROPHONE) {
        const still = await recheck();
        if (still !== null) throw still;
      }
      await voiceApi.start();
    }), [run, recheck]),
    stopRecording: useCallback(() => run(() => voiceApi.stop()), [run]),
    cancelRecording: useCallback(() => run(() => voiceApi.cancel()), [run]),
    showWidget: useCallback(() => run(() => voiceApi.showWidget()), [run]),
  };
}
