// Line icons of the chat view and composer: 24×24, current colour, width 1.8.
import type { ReactNode } from "react";

function Icon({ size = 18, children }: { size?: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

type P = { size?: number };

export const SendIcon = ({ size }: P) => (
  <Icon size={size}><path d="M12 19V5M5.5 11.5L12 5l6.5 6.5" /></Icon>
);
export const StopIcon = ({ size }: P) => (
  <Icon size={size}><rect x="7" y="7" width="10" height="10" rx="1.5" fill="currentColor" /></Icon>
);
export const PaperclipIcon = ({ size }: P) => (
  <Icon size={size}><path d="M20 11.5l-8.1 8.1a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8" /></Icon>
);
export const ImageIcon = ({ size }: P) => (
  <Icon size={size}><rect x="3" y="4" width="18" height="16" rx="2.5" /><circle cx="9" cy="10" r="1.8" /><path d="M21 16l-5-5-9 9" /></Icon>
);
export const FileIcon = ({ size }: P) => (
  <Icon size={size}><path d="M6 3h8l4 4v14H6zM14 3v4h4" /></Icon>
);
export const LinkIcon = ({ size }: P) => (
  <Icon size={size}><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" /></Icon>
);
export const CloseIcon = ({ size }: P) => (
  <Icon size={size}><path d="M6 6l12 12M18 6L6 18" /></Icon>
);
export const QueueIcon = ({ size }: P) => (
  <Icon size={size}><path d="M4 6h16M4 12h16M4 18h10" /></Icon>
);
export const DropIcon = ({ size }: P) => (
  <Icon size={size}><path d="M12 4v11M7 10l5 5 5-5M5 20h14" /></Icon>
);
