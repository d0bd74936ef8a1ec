// The product's logo as the about dialog shows it (64×64).
export function Logo({ size = 64 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="qav-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#fb923c" />
          <stop offset="1" stopColor="#c2410c" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="60" height="60" rx="16" fill="url(#qav-logo)" />
      <circle cx="30" cy="30" r="13" fill="none" stroke="#fff" strokeWidth="5" />
      <path d="M38 38l10 10" stroke="#fff" strokeWidth="5" strokeLinecap="round" />
      <circle cx="30" cy="30" r="3.5" fill="#fff" />
    </svg>
  );
}
