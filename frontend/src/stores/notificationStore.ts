// What the title bar's Notifications button lists: things that went wrong
// without a page open to say so. Each event is shown once: a notification
// whose key was seen before (still listed or dismissed) is not added again.
import { create } from "zustand";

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
  seen: ReadonlySet<string>;
}
interface NotificationActions {
  notify(n: AppNotification): void;
  dismiss(key: string): void;
}

export const createNotificationStore = () =>
  create<NotificationState & NotificationActions>()((set) => ({
    items: [],
    seen: new Set<string>(),
    notify(n) {
      set((s) => (s.seen.has(n.key) ? s : { items: [...s.items, n], seen: new Set(s.seen).add(n.key) }));
    },
    dismiss(key) {
      set((s) => ({ items: s.items.filter((n) => n.key !== key) }));
    },
  }));

export const useNotificationStore = createNotificationStore();
