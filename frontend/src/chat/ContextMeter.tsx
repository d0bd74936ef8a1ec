// The context meter line with token speed and compression, the context preview button of the
// composer toolbar, and the "qav-dash" figures for the title bar.
export function ContextMeter() {
  return null;
}

export function ContextPreviewButton() {
  return null;
}
