// Figures as the title bar and the update box write them.

// 1536 → "1.5K"; below 1024 the count as it is.
export function formatTokens(tokens: number): string {
  return tokens >= 1024 ? `${(tokens / 1024).toFixed(1)}K` : String(tokens);
}

// Bytes in B, KB, MB or GB (binary steps); nothing sensible reads "0 B".
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || !(bytes > 0)) return "0 B";
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${bytes} B`;
}

// The share downloaded in whole percent, held at 100; null when the total is unknown.
export function percentOf(downloaded: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}
