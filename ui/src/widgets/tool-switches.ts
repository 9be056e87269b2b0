// The switches a tool section or a slider shows in its head, handed down
// from the edit panel to every tool group: bypass (the group on or off
// without losing its values) and reset (back to the values at rest).
export interface Bypass {
  off: boolean;
  ontoggle: (off: boolean) => void;
}

export interface Reset {
  dirty: boolean;
  onreset: () => void;
  hint?: string;
}
