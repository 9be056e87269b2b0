// The web view's local storage, for what concerns only the page. Storage
// may be blocked or full: every read falls back to null and every write
// failure is ignored, so a broken storage never stops the page.

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // ignored: the preference only lasts this session
  }
}

export function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // ignored
  }
}

// A stored JSON text as a value; null when there is none or it does not parse.
export function parseStored(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
