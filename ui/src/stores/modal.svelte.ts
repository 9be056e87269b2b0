// The modal counter: confirm dialogs and the folder picker hold it while
// shown, and the window's keys and the grid's keys rest meanwhile.

class ModalCounter {
  count = $state(0);
  get open(): boolean {
    return this.count > 0;
  }
  // Adds one; the returned release takes it off again, once.
  hold(): () => void {
    this.count++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.count--;
    };
  }
}

export const modals = new ModalCounter();
