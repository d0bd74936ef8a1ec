// Around the composer: approval cards (all sessions), the approval-mode menu, the sub-agent
// strip, and the delegation and plan popovers of the toolbar.
export function ApprovalCards() {
  return null;
}

export function SubagentStrip() {
  return null;
}

export function ApprovalModeButton() {
  return null;
}

export function DelegateButton() {
  return null;
}

export function PlanButton() {
  return null;
}
