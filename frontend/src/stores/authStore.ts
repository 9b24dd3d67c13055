import { create } from "zustand";
import { desktopApi, rejectionText } from "../bridge/desktopBridge";

export interface AuthUser {
  email?: string;
  name?: string;
  [key: string]: unknown;
}

interface AuthState {
  isAuthenticated: boolean;
  /** This build has no account service: nobody can sign in, the program runs as a local account. */
  localAccount: boolean;
  user: AuthUser | null;
  isLoading: boolean;
  error: string | null;
}
export interface LoginOutcome {
  success: boolean;
  error?: string;
  code?: string;
}
interface AuthActions {
  loginWithPassword(email: string, password: string): Promise<LoginOutcome>;
  logout(): Promise<void>;
  checkAuthStatus(): Promise<void>;
  applyStatus(status: { authenticated?: unknown; localAccount?: unknown } | null | undefined): void;
  clearError(): void;
}

const signedOut: AuthState = { isAuthenticated: false, localAccount: false, user: null, isLoading: false, error: null };

const userOf = (reply: unknown): AuthUser | null => {
  const user = reply && typeof reply === "object" ? (reply as { user?: unknown }).user : undefined;
  return user && typeof user === "object" ? (user as AuthUser) : null;
};

export const createAuthStore = () =>
  create<AuthState & AuthActions>()((set, get) => ({
    ...signedOut,
    async loginWithPassword(email, password) {
      set({ isLoading: true, error: null });
      try {
        const api = desktopApi();
        if (!api) throw new Error("Sign-in is only available in the Quorvelle desktop app.");
        const reply = (await api.auth.loginWithPassword(email, password)) as Record<string, unknown> | null;
        if (reply && reply.success === true) {
          set({ isAuthenticated: true, user: userOf(reply), isLoading: false, error: null });
          return { success: true };
        }
        const error = typeof reply?.error === "string" && reply.error ? reply.error : "Sign-in failed";
        const code = typeof reply?.code === "string" ? reply.code : undefined;
        set({ isLoading: false, error });
        return { success: false, error, code };
      } catch (err) {
        const error = rejectionText(err);
        set({ isLoading: false, error });
        return { success: false, error };
      }
    },
    async logout() {
      try {
        await desktopApi()?.auth.logout();
      } catch {
        // Signed out locally all the same.
      }
      set({ ...signedOut });
    },
    async checkAuthStatus() {
      try {
        const api = desktopApi();
        if (!api) throw new Error("no bridge");
        const status = ((await api.auth.getStatus()) ?? { success: false, authenticated: false }) as {
          authenticated?: unknown;
          localAccount?: unknown;
        };
        get().applyStatus(status);
        if (status.authenticated === true) {
          const reply = await api.auth.getUser();
          set({ user: userOf(reply) });
        }
      } catch {
        set({ ...signedOut });
      }
    },
    applyStatus(status) {
      if (status?.authenticated === true) set({ isAuthenticated: true, localAccount: status.localAccount === true });
      else set({ ...signedOut });
    },
    clearError() {
      set({ error: null });
    },
  }));

export const useAuthStore = createAuthStore();
