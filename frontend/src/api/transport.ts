// How the page reaches the backend: invoking commands, hearing events and the main window's
// operations. In the desktop window it goes through the web view's shim (webkit.ts); a page
// served by the backend's UI test mode talks HTTP to it instead (http.ts, the same shim).
export type Unlisten = () => void;

export interface EventDelivery {
  event: string;
  id: number;
  payload: unknown;
}

export interface Position {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  name: string | null;
  position: Position;
  size: Size;
  workArea: { position: Position; size: Size };
  scaleFactor: number;
}
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: Position }
  | { type: "over"; position: Position }
  | { type: "leave" }
  | { type: "drop"; paths: string[]; position: Position };

// The main window, in physical pixels.
export interface WindowOps {
  show(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  outerPosition(): Promise<Position>;
  outerSize(): Promise<Size>;
  currentMonitor(): Promise<Monitor | null>;
  primaryMonitor(): Promise<Monitor | null>;
  setPosition(position: Position): Promise<void>;
  // Whether the page draws translucent surfaces: the view composites its layers only then.
  setTranslucent(translucent: boolean): Promise<void>;
  onMoved(handler: (position: Position) => void): Promise<Unlisten>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
  onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
}

export interface Transport {
  // Completes with the command's answer or fails with its failure value.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Completes once the subscription is in place, with its unsubscribe operation.
  listen(event: string, handler: (delivery: EventDelivery) => void): Promise<Unlisten>;
  version(): Promise<string>;
  // A URL that the page may load for a local file.
  convertFileSrc(path: string): string;
  window: WindowOps;
}

// Handlers by event name with the delivery ids, shared by the transports that fan events out
// themselves.
export class Listeners<T> {
  private next = 1;
  private byName = new Map<string, Map<number, (d: T) => void>>();

  add(name: string, handler: (d: T) => void): { id: number; remove: Unlisten } {
    const id = this.next++;
    let set = this.byName.get(name);
    if (!set) this.byName.set(name, (set = new Map()));
    set.set(id, handler);
    return {
      id,
      remove: () => {
        set!.delete(id);
        if (set!.size === 0 && this.byName.get(name) === set) this.byName.delete(name);
      },
    };
  }

  emit(name: string, make: (id: number) => T): void {
    const set = this.byName.get(name);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        handler(make(id));
      } catch (e) {
        console.error(e);
      }
    }
  }
}
