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

// A question asked again whenever something it reads may have changed,
// one at a time: a reason to ask while an answer is on its way is kept and
// asked once that answer is taken. A running job tells the page of each
// step (an export of half a million photographs, two events each), and a
// question per event piled a million passes over the catalogue onto the
// back end. Every answer is taken, in order, and the last one taken was
// asked after the last reason.
export function askOneAtATime<T>(ask: () => Promise<T>, take: (answer: T) => void, fail: (error: unknown) => void): () => void {
  let running = false;
  let again = false;
  const run = (): void => {
    running = true;
    again = false;
    const next = () => {
      running = false;
      if (again) run();
    };
    ask().then(
      (answer) => {
        take(answer);
        next();
      },
      (error) => {
        fail(error);
        next();
      },
    );
  };
  return () => {
    if (running) again = true;
    else run();
  };
}
