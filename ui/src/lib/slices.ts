// Long work on the page done a slice at a time: items are taken until the
// slice's budget is spent, then the page has its main thread back (a new
// task, so input, painting and timers run) before the next slice. The
// result is the same as one pass would give; the work only stops early,
// answering null, when the caller says it is no longer wanted.

export interface SliceOptions {
  budgetMs?: number;
  cancelled?: () => boolean;
  pause?: () => Promise<void>;
  now?: () => number;
}

// About half a frame: the page stays within a frame's time with its own
// work beside each slice.
export const sliceBudgetMs = 8;

// Through a message, then a timer. A timer alone is no pause in WebKit: it
// fires every timer that falls due while it is firing them, for up to
// 50 ms, so timer-paced slices run back to back while a posted message
// (a MessageChannel's, as the page's own heartbeats and schedulers use)
// waits behind them all; a message alone can run ahead of the timers that
// are due. Through both, whatever is waiting of either kind runs first.
export const pauseForPage = () => new Promise<void>((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    setTimeout(resolve, 0);
  };
  channel.port2.postMessage(null);
});

export async function inSlices<T, R>(items: readonly T[], each: (item: T) => R, o: SliceOptions = {}): Promise<R[] | null> {
  const budget = o.budgetMs ?? sliceBudgetMs;
  const now = o.now ?? (() => performance.now());
  const pause = o.pause ?? pauseForPage;
  const out: R[] = [];
  let start = now();
  for (const item of items) {
    if (now() - start >= budget) {
      await pause();
      if (o.cancelled?.()) return null;
      start = now();
    }
    out.push(each(item));
  }
  return out;
}
