// A popover that opens above its toolbar button and closes on a press outside it.
import { useEffect, useRef, type ReactNode } from "react";

export function Popover({ open, onClose, children, className = "", label }: {
  open: boolean;
  onClose(): void;
  children: ReactNode;
  className?: string;
  label: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const root = box.current?.parentElement;
    const down = (e: MouseEvent) => {
      if (root && !root.contains(e.target as Node)) close.current();
    };
    // Escape, on its button or inside it, closes it and hands the focus back to the button.
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      root?.querySelector<HTMLElement>("button")?.focus();
      close.current();
    };
    document.addEventListener("mousedown", down);
    root?.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down);
      root?.removeEventListener("keydown", key);
    };
  }, [open]);
  if (!open) return null;
  return (
    <div ref={box} role="dialog" aria-label={label}
      className={`card absolute bottom-full left-0 z-40 mb-2 w-72 p-3 text-xs shadow-lg ${className}`}>
      {children}
    </div>
  );
}

// A subscribable value shared by pieces that the chat view mounts apart from each other.
export function sharedValue<T>(initial: T) {
  let value = initial;
  const subs = new Set<() => void>();
  return {
    get: () => value,
    set(next: T | ((old: T) => T)) {
      value = typeof next === "function" ? (next as (old: T) => T)(value) : next;
      for (const fn of [...subs]) fn();
    },
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => void subs.delete(fn);
    },
  };
}
