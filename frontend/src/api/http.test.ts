// The UI test mode's shim: its one event stream opens with the shim, before any subscription,
// and the page's root says when it is open.
import { afterEach, describe, expect, it, vi } from "vitest";
import { httpShim } from "./http";

class FakeStream {
  static made: FakeStream[] = [];
  onmessage: ((m: { data: string }) => void) | null = null;
  private ready: (() => void)[] = [];
  constructor(readonly url: string) {
    FakeStream.made.push(this);
  }
  addEventListener(name: string, fn: () => void) {
    if (name === "ready") this.ready.push(fn);
  }
  fireReady() {
    this.ready.forEach((fn) => fn());
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  FakeStream.made = [];
  delete document.documentElement.dataset.qavEvents;
});

describe("httpShim events", () => {
  it("opens one stream at once, marks the root when it is ready and delivers to listeners", async () => {
    vi.stubGlobal("EventSource", FakeStream);
    const shim = httpShim("http://127.0.0.1:1");
    expect(FakeStream.made.map((s) => s.url)).toEqual(["http://127.0.0.1:1/__qav/events"]);
    expect(document.documentElement.dataset.qavEvents).toBeUndefined();

    const got: unknown[] = [];
    const listening = shim.listen("remote-port-switched", (d) => got.push(d));
    FakeStream.made[0].fireReady();
    expect(document.documentElement.dataset.qavEvents).toBe("open");
    await listening;
    FakeStream.made[0].onmessage?.({ data: JSON.stringify(["remote-port-switched", { to: 8767 }]) });
    expect(got).toEqual([{ event: "remote-port-switched", payload: { to: 8767 } }]);
    // Later subscriptions share the stream.
    await shim.listen("update-state", () => {});
    expect(FakeStream.made).toHaveLength(1);
  });
});
