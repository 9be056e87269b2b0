// The window's close, held while the page owes the back end changes it has
// already shown. A grade given to a whole archive shows at once but is
// stored one photograph at a time, over minutes at half a million; a close
// in between used to end the program with the rest never sent, and the
// photographer found them ungraded the next day without a word.
//
// The shell asks the page before its window closes
// (window.__quillmereHoldClose, answered true to hold the close). While
// changes are owed the page holds the close and says so (ClosingNotice);
// once the last is stored it closes the window itself. The photographer may
// still close at once (what is not stored yet is then lost, and the notice
// says so first) or keep the window open after all.

export class CloseGuard {
  // Changes sent or still to be sent whose answers have not come.
  owed = $state(0);
  // A close was asked while changes were owed, and is waiting on them.
  waiting = $state(false);
  #now = false;
  readonly #close: () => void;

  constructor(close: () => void) {
    this.#close = close;
  }

  // `count` changes more are owed; the answer is called as each is stored
  // or given up (n at once), and never pays back more than was owed.
  owe(count: number): (n?: number) => void {
    let left = count;
    this.owed += count;
    return (n = 1) => {
      const paid = Math.min(n, left);
      if (paid <= 0) return;
      left -= paid;
      this.owed -= paid;
      if (this.owed === 0 && this.waiting) this.#shut();
    };
  }

  // The shell's question before the window closes: true holds the close
  // (anything is owed), false lets it go.
  holdClose(): boolean {
    if (this.owed === 0 || this.#now) return false;
    this.waiting = true;
    return true;
  }

  // Closes without waiting for what is still owed.
  closeNow(): void {
    this.#now = true;
    this.#shut();
  }

  // The close asked for is called off.
  keepOpen(): void {
    this.waiting = false;
  }

  #shut(): void {
    this.waiting = false;
    this.#close();
  }
}

export const closeGuard = new CloseGuard(() => window.close());

// The shell's question goes to the guard: once, for the page's life.
export function installCloseGuard(): () => void {
  const w = window as Window & { __quillmereHoldClose?: () => boolean };
  w.__quillmereHoldClose = () => closeGuard.holdClose();
  return () => delete w.__quillmereHoldClose;
}
