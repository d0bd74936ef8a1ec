import { act, render } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";

import { setTransport } from "./bridge";
import type { EventDelivery, Transport } from "./transport";
import { useBackendEvent } from "./useBackendEvent";

// listen() completes only when the test lets it.
function slowTransport() {
  const handlers = new Set<(d: EventDelivery) => void>();
  const waiting: (() => void)[] = [];
  let unsubscribed = 0;
  const t = {
    listen: (_event: string, handler: (d: EventDelivery) => void) =>
      new Promise<() => void>((resolve) => {
        handlers.add(handler);
        waiting.push(() =>
          resolve(() => {
            unsubscribed++;
            handlers.delete(handler);
          }),
        );
      }),
  } as unknown as Transport;
  return {
    t,
    complete: async () => {
      await act(async () => waiting.splice(0).forEach((f) => f()));
    },
    emit: (payload: unknown) => act(() => handlers.forEach((h) => h({ event: "e", id: 1, payload }))),
    unsubscribed: () => unsubscribed,
  };
}

afterEach(() => setTransport(null));

function View({ seen }: { seen: unknown[] }) {
  useBackendEvent("e", (p) => seen.push(p));
  return null;
}

test("a mounted component hears its event until it goes", async () => {
  const f = slowTransport();
  setTransport(f.t);
  const seen: unknown[] = [];
  const view = render(<View seen={seen} />);
  await f.complete();
  f.emit(1);
  view.unmount();
  await act(async () => {});
  f.emit(2);
  expect(seen).toEqual([1]);
  expect(f.unsubscribed()).toBe(1);
});

test("a subscription that completes after the component went is removed at once, and hands nothing on", async () => {
  const f = slowTransport();
  setTransport(f.t);
  const seen: unknown[] = [];
  const view = render(<View seen={seen} />);
  view.unmount();
  f.emit("between");
  expect(f.unsubscribed()).toBe(0);
  await f.complete();
  expect(f.unsubscribed()).toBe(1);
  f.emit("after");
  expect(seen).toEqual([]);
});

test("the subscribed callback runs once the subscription is in place, and not after the component went", async () => {
  const f = slowTransport();
  setTransport(f.t);
  let ready = 0;
  function Ready() {
    useBackendEvent("e", () => {}, () => ready++);
    return null;
  }
  const first = render(<Ready />);
  await act(async () => {});
  expect(ready).toBe(0);
  await f.complete();
  expect(ready).toBe(1);
  first.unmount();

  const second = render(<Ready />);
  second.unmount();
  await f.complete();
  expect(ready).toBe(1);
});
