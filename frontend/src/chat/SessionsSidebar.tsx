// The sessions column at the left of the chat view (drawn while the frame's sidebar switch is on).
export function SessionsSidebar() {
  return null;
}
