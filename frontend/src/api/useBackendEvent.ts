import { useEffect, useRef } from "react";

import { listen } from "./bridge";
import type { EventDelivery } from "./transport";

// Subscribes while the component is mounted. When it goes, the pending subscription is awaited
// and removed (a failure of that is ignored); a subscription that completes late is removed as
// soon as it completes, and nothing reaches the handler once the component has gone.
export function useBackendEvent<T = unknown>(event: string, handler: (payload: T, delivery: EventDelivery) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let gone = false;
    const pending = listen<T>(event, (payload, d) => {
      if (!gone) latest.current(payload, d);
    });
    pending.catch(() => {});
    return () => {
      gone = true;
      pending.then(
        (stop) => stop(),
        () => {},
      );
    };
  }, [event]);
}
