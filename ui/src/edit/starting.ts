// The starting edit (every field at its default, the camera look at the
// setting's default), asked for once and kept; a failure is asked again
// next time.

import { commandTable as cmd } from "../lib/commands";
import { emptyEdit, type EditParams } from "../lib/vocab";

let kept: Promise<EditParams> | null = null;

export function startingEdit(): Promise<EditParams> {
  kept ??= cmd.startingEdit().then(
    (e) => ({ ...emptyEdit(), ...(e as Partial<EditParams>) }),
    (e) => {
      kept = null;
      throw e;
    },
  );
  return kept;
}

export function forgetStartingEdit(): void {
  kept = null;
}
