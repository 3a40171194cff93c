import { atomWithStorage } from "jotai/utils";

// The console keeps its settings in the web view's localStorage as JSON text.
// A stored value is only taken when it has the shape the console expects: a
// hand-edited or corrupted entry must not take the whole window down, so it
// reads as the default and is overwritten at the next change.

type Unsubscribe = () => void;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function browserStore(): KeyValueStore | undefined {
  try {
    const store = globalThis.localStorage as KeyValueStore | undefined;
    if (!store) return undefined;
    if (typeof store.getItem !== "function" || typeof store.setItem !== "function" || typeof store.removeItem !== "function") {
      return undefined;
    }
    return store;
  } catch {
    // Access to localStorage itself can throw (storage disabled by policy).
    return undefined;
  }
}

export function readJson<T>(key: string, isValid: (value: unknown) => value is T, store = browserStore()): T | undefined {
  let text: string | null;
  try {
    text = store?.getItem(key) ?? null;
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return isValid(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function validatedJsonStorage<T>(isValid: (value: unknown) => value is T, storedForm: (value: T) => unknown) {
  // Remember the last text so that re-reading an unchanged entry hands back the
  // same object and does not wake every reader of the cell.
  let lastText: string | null = null;
  let lastValue: T | undefined;
  const parse = (text: string | null, initial: T): T => {
    if (text === null) return initial;
    if (text === lastText && lastValue !== undefined) return lastValue;
    try {
      const value: unknown = JSON.parse(text);
      if (!isValid(value)) return initial;
      lastText = text;
      lastValue = value;
      return value;
    } catch {
      return initial;
    }
  };
  return {
    getItem(key: string, initial: T): T {
      let text: string | null = null;
      try {
        text = browserStore()?.getItem(key) ?? null;
      } catch {
        return initial;
      }
      return parse(text, initial);
    },
    setItem(key: string, value: T): void {
      try {
        browserStore()?.setItem(key, JSON.stringify(storedForm(value)));
      } catch (error) {
        console.error(`Failed to store ${key}:`, error);
      }
    },
    removeItem(key: string): void {
      try {
        browserStore()?.removeItem(key);
      } catch {
        // Nothing to undo: the entry simply stays.
      }
    },
    subscribe(key: string, callback: (value: T) => void, initial: T): Unsubscribe {
      if (typeof window === "undefined") return () => {};
      const onStorage = (event: StorageEvent) => {
        if (event.key === key) callback(parse(event.newValue, initial));
      };
      window.addEventListener("storage", onStorage);
      return () => window.removeEventListener("storage", onStorage);
    },
  };
}

/**
 * A cell kept under `key`; it holds `initial` until first used, then the
 * stored value. `storedForm` gives what is written for a value, for keys whose
 * JSON has a fixed member order: a value read back keeps the order of the text
 * it came from, and spreading it into a new value keeps that order too.
 */
export function persistedAtom<T>(
  key: string,
  initial: T,
  isValid: (value: unknown) => value is T,
  storedForm: (value: T) => unknown = (value) => value,
) {
  return atomWithStorage<T>(key, initial, validatedJsonStorage(isValid, storedForm));
}

export const isString = (value: unknown): value is string => typeof value === "string";

export const isStringArray = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === "string");
