// Runs a list's jobs a few side by side: the back end runs commands in
// parallel, and one at a time a selection of tens of thousands waited
// minutes on the round trips alone.

// How many jobs of a list are in flight at once.
export const IN_FLIGHT = 8;

export interface Outcome {
  done: Uint8Array; // 1 for each job that finished
  started: number; // jobs started, from the front of the list
  at: number | null; // the first failure's index in the list (null: none)
  error: unknown;
}

// Starts the jobs in list order, at most `inFlight` running at once; after
// the first failure none starts (those running still finish).
export async function inFlight(count: number, job: (k: number) => Promise<unknown>, limit = IN_FLIGHT): Promise<Outcome> {
  const done = new Uint8Array(count);
  let next = 0;
  let at: number | null = null;
  let error: unknown = null;
  const worker = async () => {
    while (at === null && next < count) {
      const k = next++;
      try {
        await job(k);
        done[k] = 1;
      } catch (e) {
        if (at === null || k < at) [at, error] = [k, e];
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, count) }, worker));
  return { done, started: next, at, error };
}
