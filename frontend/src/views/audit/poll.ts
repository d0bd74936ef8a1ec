// Polling helpers shared by the audit, memory and skills views.
import { useCallback, useEffect, useRef } from "react";

export function answerKey(v: unknown): string {
  try {
    return JSON.stringify(v) ?? "null";
  } catch {
    return String(v);
  }
}

// A loader that hands `fn` each answer of `load` that differs from the one before, so that a
// poll bringing the same data redraws nothing. Failures are dropped; answers that come after
// the component has gone are too. `load` and `fn` are taken once, at mount.
export function useChangedAnswers<T>(load: () => Promise<T>, fn: (v: T) => void): () => void {
  const last = useRef<string | null>(null);
  const alive = useRef(true);
  const first = useRef({ load, fn });
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return useCallback(() => {
    first.current.load().then(
      (v) => {
        if (!alive.current) return;
        const key = answerKey(v);
        if (key === last.current) return;
        last.current = key;
        first.current.fn(v);
      },
      () => {},
    );
  }, []);
}
