import { create } from "zustand";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";

/** "unconfigured": this build has no update service (its commands are not there). */
export type UpdateStatus =
  | "idle" | "checking" | "available" | "current" | "downloading" | "downloaded" | "error" | "unconfigured";

/** Whether a rejection says the command does not exist in this build. */
const notInThisBuild = (err: unknown, cmd: string) => rejectionText(err, "") === `Command ${cmd} not found`;
/** The back end's answer when this build has no release feed or signing key. */
export const UPDATER_NOT_CONFIGURED_TEXT = "Auto-update is not configured for this build (missing updater signing public key)";

interface UpdateState {
  status: UpdateStatus;
  version: string;
  availableVersion: string;
  progress: number;
  error: string;
}
interface UpdateActions {
  check(): Promise<void>;
  download(): Promise<void>;
  /** Applies fields from the update events and the version query. */
  patch(p: Partial<UpdateState>): void;
}

export const UPDATE_TEXTS = {
  desktopOnly: "Updates are available in the desktop app.",
  checkFailed: "Could not check for updates. Please try again.",
  downloadFailed: "Could not download the update. Please try again.",
  failed: "Update failed. Please try again.",
} as const;

export const createUpdateStore = () =>
  create<UpdateState & UpdateActions>()((set, get) => ({
    status: "idle",
    version: "",
    availableVersion: "",
    progress: 0,
    error: "",
    async check() {
      const { status } = get();
      if (status === "checking" || status === "downloading" || status === "downloaded") return;
      const api = desktopApi();
      if (!api?.update) {
        set({ status: "error", error: UPDATE_TEXTS.desktopOnly });
        return;
      }
      set({ status: "checking", error: "" });
      let reply: Record<string, unknown> | null;
      try {
        reply = (await api.update.check()) as Record<string, unknown> | null;
      } catch (err) {
        set(notInThisBuild(err, "update_check") ? { status: "unconfigured" } : { status: "error", error: UPDATE_TEXTS.checkFailed });
        return;
      }
      if (reply && typeof reply === "object" && reply.error === UPDATER_NOT_CONFIGURED_TEXT) {
        set({ status: "unconfigured" });
        return;
      }
      if (!reply || typeof reply !== "object" || reply.error) {
        set({ status: "error", error: UPDATE_TEXTS.checkFailed });
        return;
      }
      set({
        status: reply.available === true ? "available" : "current",
        availableVersion: typeof reply.version === "string" ? reply.version : "",
      });
    },
    async download() {
      if (get().status !== "available") return;
      const api = desktopApi();
      set({ status: "downloading", progress: 0, error: "" });
      try {
        if (!api?.update) throw new Error("no bridge");
        const reply = (await api.update.download()) as Record<string, unknown> | null;
        if (reply?.success !== true) throw new Error("download failed");
        set({ status: "downloaded", progress: 100 });
      } catch (err) {
        set(notInThisBuild(err, "update_download")
          ? { status: "unconfigured", progress: 0 }
          : { status: "error", error: UPDATE_TEXTS.downloadFailed });
      }
    },
    patch(p) {
      set(p);
    },
  }));

export const useUpdateStore = createUpdateStore();
