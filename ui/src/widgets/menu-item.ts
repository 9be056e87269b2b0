// One entry of a context menu: an item with an optional key hint, or a
// separator (no label and no action).
export interface MenuItem {
  label: string;
  onclick?: () => void;
  disabled?: boolean;
  title?: string;
  key?: string | null;
  danger?: boolean;
}
