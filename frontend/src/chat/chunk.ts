// A module kept out of the entry script: fetched on first need (again after a failed fetch), with
// a hook that draws once it has arrived.
import { useEffect, useSyncExternalStore } from "react";

export function lazyChunk<T>(fetch: () => Promise<T>) {
  let value: T | null = null;
  let loading: Promise<T> | null = null;
  const listeners = new Set<() => void>();
  const subscribe = (f: () => void) => {
    listeners.add(f);
    return () => void listeners.delete(f);
  };
  const snapshot = () => value;

  function load(): Promise<T> {
    loading ??= fetch().then(
      (v) => {
        value = v;
        for (const f of listeners) f();
        return v;
      },
      (e: unknown) => {
        loading = null;
        throw e;
      },
    );
    return loading;
  }

  /** The module once it has arrived (asking for it until then), else null. */
  function useLoaded(): T | null {
    const v = useSyncExternalStore(subscribe, snapshot, snapshot);
    useEffect(() => {
      if (!v) load().catch(() => {});
    }, [v]);
    return v;
  }

  return { load, useLoaded };
}
