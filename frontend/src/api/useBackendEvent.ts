import { useEffect, useRef } from "react";

import { listen } from "./bridge";
import type { EventDelivery } from "./transport";

// Subscribes while the component is mounted. When it goes, the pending subscription is awaited
// and removed (a failure of that is ignored); a subscription that completes late is removed as
// soon as it completes, and nothing reaches the handler once the component has gone.
// `onSubscribed` runs once the subscription is in place (while still mounted): an event sent
// before then reached no one, so a view that loads what the event announces loads again there.
export function useBackendEvent<T = unknown>(
  event: string,
  handler: (payload: T, delivery: EventDelivery) => void,
  onSubscribed?: () => void,
): void {
  const latest = useRef(handler);
  const subscribed = useRef(onSubscribed);
  useEffect(() => {
    latest.current = handler;
    subscribed.current = onSubscribed;
  });
  useEffect(() => {
    let gone = false;
    const pending = listen<T>(event, (payload, d) => {
      if (!gone) latest.current(payload, d);
    });
    pending.then(
      () => {
        if (!gone) subscribed.current?.();
      },
      () => {},
    );
    return () => {
      gone = true;
      pending.then(
        (stop) => stop(),
        () => {},
      );
    };
  }, [event]);
}
