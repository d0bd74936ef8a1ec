// Background shell jobs: the toolbar button with its badge and popover, and the log panel.
export function ShellJobsButton() {
  return null;
}
