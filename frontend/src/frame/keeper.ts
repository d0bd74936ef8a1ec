// Keeps part of the main window on a screen after it was moved: at least a fifth of its width
// (72..160 physical pixels) sideways and 36 px of its top above the bottom of the work area.
import type { Monitor, Position, Size, WindowOps } from "../api";

export interface WorkArea {
  position: Position;
  size: Size;
}

export const KEEPER_DELAY_MS = 140;

export function keptWidth(width: number): number {
  return Math.min(160, Math.max(72, Math.round(width * 0.2)));
}

// The position the window should move to, or null when it may stay where it is.
export function keptPosition(pos: Position, size: Size, area: WorkArea): Position | null {
  const keep = keptWidth(size.width);
  const minX = area.position.x - size.width + keep;
  const maxX = area.position.x + area.size.width - keep;
  const minY = area.position.y;
  const maxY = area.position.y + area.size.height - 36;
  const x = Math.min(maxX, Math.max(minX, pos.x));
  const y = Math.min(maxY, Math.max(minY, pos.y));
  return x === pos.x && y === pos.y ? null : { x, y };
}

// One run against the window; every failure ends it quietly.
export async function keepWindowOnScreen(win: WindowOps): Promise<void> {
  try {
    if (await win.isMaximized()) return;
    const [pos, size] = await Promise.all([win.outerPosition(), win.outerSize()]);
    let monitor: Monitor | null = await win.currentMonitor().catch(() => null);
    monitor ??= await win.primaryMonitor();
    if (!monitor) return;
    const next = keptPosition(pos, size, monitor.workArea);
    if (next) await win.setPosition(next);
  } catch {
    /* the window stays where it is */
  }
}
