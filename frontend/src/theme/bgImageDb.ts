// The background picture (a data URL of up to 5 MB) lives in IndexedDB: in local storage it would
// crowd the webview's quota and be rewritten with every other look change.
const DB_NAME = "qav.look";
const STORE = "files";
const KEY = "bgImage";

function open(): Promise<IDBDatabase | null> {
  if (typeof indexedDB === "undefined") return Promise.resolve(null);
  return new Promise((resolve) => {
    try {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE);
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => resolve(null);
      req.onblocked = () => resolve(null);
    } catch {
      resolve(null);
    }
  });
}

/** The stored picture, or "" when there is none or the database cannot be read. */
export async function loadBgImage(): Promise<string> {
  const db = await open();
  if (!db) return "";
  return new Promise((resolve) => {
    try {
      const req = db.transaction(STORE, "readonly").objectStore(STORE).get(KEY);
      req.onsuccess = () => resolve(typeof req.result === "string" ? req.result : "");
      req.onerror = () => resolve("");
    } catch {
      resolve("");
    } finally {
      db.close();
    }
  });
}

// Writes go one after another, so a quick pick-then-remove ends with the last one.
let queue: Promise<boolean> = Promise.resolve(true);

/** Stores the picture ("" deletes it); resolves false when it could not be kept. */
export function saveBgImage(picture: string): Promise<boolean> {
  queue = queue.then(async () => {
    const db = await open();
    if (!db) return false;
    return new Promise<boolean>((resolve) => {
      try {
        const tx = db.transaction(STORE, "readwrite");
        const files = tx.objectStore(STORE);
        if (picture) files.put(picture, KEY);
        else files.delete(KEY);
        tx.oncomplete = () => resolve(true);
        tx.onerror = () => resolve(false);
        tx.onabort = () => resolve(false);
      } catch {
        resolve(false);
      } finally {
        db.close();
      }
    });
  });
  return queue;
}
