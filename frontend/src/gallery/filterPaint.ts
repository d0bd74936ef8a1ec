// The audit filter benchmark's probe: sets the filter field as a keystroke would and answers
// the time from the input event to the frame after the next paint.
declare global {
  interface Window {
    __filterPaint?: (text: string) => Promise<number>;
    __rows?: () => number;
  }
}

export function filterPaint(field: () => HTMLInputElement | null): void {
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  window.__filterPaint = (text) =>
    new Promise((done) => {
      const input = field()!;
      const start = performance.now();
      setValue.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
    });
  window.__rows = () => document.querySelectorAll("tbody tr:not([hidden])").length;
}
