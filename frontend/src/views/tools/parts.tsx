// Pieces the cards of the tools view share.
import type { ReactNode } from "react";

export function CardHead({ icon, title, desc, children }: { icon: ReactNode; title: string; desc?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-3">
      <div className="flex min-w-0 items-start gap-2">
        <span className="mt-0.5 shrink-0 text-neutral-600 dark:text-neutral-300">{icon}</span>
        <div className="min-w-0">
          <h2 className="text-base font-semibold">{title}</h2>
          {desc !== undefined && <p className="mt-0.5 text-xs text-neutral-600 dark:text-neutral-400">{desc}</p>}
        </div>
      </div>
      {children && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export function Chip({ children, className = "", title }: { children: ReactNode; className?: string; title?: string }) {
  return (
    <span className={`chip ${className}`} title={title}>
      {children}
    </span>
  );
}

// A small round button with only an icon; its tooltip is its name.
export function IconButton({ title, onClick, disabled, children }: { title: string; onClick: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <button type="button" className="icon-btn rounded-full disabled:cursor-not-allowed disabled:opacity-40" title={title} aria-label={title} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}
