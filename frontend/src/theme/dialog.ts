// Keyboard use of a dialog: when it opens the focus moves to its first control, Tab and Shift+Tab
// stay inside it, Escape closes it, and when it closes the focus goes back to where it was. An
// Escape that an input method takes to end its composition is the input method's, not the dialog's.
import { useEffect, useRef, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent, type RefObject } from "react";

const CONTROLS = [
  "button:not([disabled])",
  "a[href]",
  "input:not([disabled]):not([type=hidden]):not([hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "iframe",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

// A key that ends an input method's composition is the input method's, not the field's or the
// dialog's: Chromium reports it as composing, WebKit as key 229 right after the composition's end.
export const imeKey = (e: { isComposing: boolean; keyCode: number }) => e.isComposing || e.keyCode === 229;

export function useDialogFocus(box: RefObject<HTMLElement | null>, onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const controls = () => Array.from(el.querySelectorAll<HTMLElement>(CONTROLS));
    (controls()[0] ?? el).focus({ preventScroll: true });
    // WebKit reports the key that ended a composition after the composition's end, as key 229.
    let composing = false;
    const onStart = () => (composing = true);
    const onEnd = () => setTimeout(() => (composing = false));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        if (composing || imeKey(e)) return;
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== "Tab") return;
      const list = controls();
      const first = list[0];
      const last = list[list.length - 1];
      if (!first || (e.shiftKey ? document.activeElement === first : document.activeElement === last)) {
        e.preventDefault();
        (e.shiftKey ? last : first)?.focus();
      }
    };
    el.addEventListener("keydown", onKey);
    el.addEventListener("compositionstart", onStart);
    el.addEventListener("compositionend", onEnd);
    return () => {
      el.removeEventListener("keydown", onKey);
      el.removeEventListener("compositionstart", onStart);
      el.removeEventListener("compositionend", onEnd);
      if (before?.isConnected) before.focus({ preventScroll: true });
    };
  }, [box]);
}

/**
 * The backdrop's handlers: a press and a release both on the backdrop close the dialog; a text
 * selection that starts inside the dialog and ends on the backdrop does not.
 */
export function useBackdropClose(onClose: () => void) {
  const at = useRef({ down: false, up: false });
  return {
    onPointerDown: (e: ReactPointerEvent) => (at.current = { down: e.target === e.currentTarget, up: false }),
    onPointerUp: (e: ReactPointerEvent) => (at.current.up = e.target === e.currentTarget),
    onClick: (e: ReactMouseEvent) => {
      const { down, up } = at.current;
      at.current = { down: false, up: false };
      if (down && up && e.target === e.currentTarget) onClose();
    },
  };
}
