import { createJSONStorage, type PersistStorage } from "zustand/middleware";

/**
 * The local storage of every persisted store. A write that fails (the
 * storage is full, or refuses writes) is warned about and dropped: the
 * action that caused it has already changed memory and completes; the record
 * is written whole again at the next change. Storage that cannot be reached
 * at all leaves the store in memory only, as before.
 */
export function persistStorage<S>(): PersistStorage<S> | undefined {
  return createJSONStorage<S>(() => {
    const storage = window.localStorage;
    return {
      getItem: (key) => storage.getItem(key),
      setItem: (key, value) => {
        try {
          storage.setItem(key, value);
        } catch (err) {
          console.warn(`Could not save ${key} to local storage; the change stays in memory only:`, err);
        }
      },
      removeItem: (key) => {
        try {
          storage.removeItem(key);
        } catch (err) {
          console.warn(`Could not remove ${key} from local storage:`, err);
        }
      },
    };
  });
}
