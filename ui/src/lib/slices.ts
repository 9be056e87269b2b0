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

export const pauseForPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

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
