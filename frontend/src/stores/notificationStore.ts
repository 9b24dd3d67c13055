// What the title bar's Notifications button lists: things that went wrong
// without a page open to say so. Each event is shown once: a notification
// whose key was seen before (still listed or dismissed) is not added again.
// Both are kept for the window's session, so a reloaded page neither loses
// a notification nor brings a dismissed one back.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export interface AppNotification {
  /** The event's identity. */
  key: string;
  title: string;
  text: string;
  /** The route that deals with it; choosing the notification goes there. */
  path?: string;
}

interface NotificationState {
  items: AppNotification[];
  seen: string[];
}
interface NotificationActions {
  notify(n: AppNotification): void;
  dismiss(key: string): void;
}

export const createNotificationStore = () =>
  create<NotificationState & NotificationActions>()(
    persist(
      (set) => ({
        items: [],
        seen: [],
        notify(n) {
          set((s) => (s.seen.includes(n.key) ? s : { items: [...s.items, n], seen: [...s.seen, n.key] }));
        },
        dismiss(key) {
          set((s) => ({ items: s.items.filter((n) => n.key !== key) }));
        },
      }),
      {
        name: "quorvelle-notifications",
        storage: createJSONStorage(() => sessionStorage),
        partialize: (s) => ({ items: s.items, seen: s.seen }),
      },
    ),
  );

export const useNotificationStore = createNotificationStore();
