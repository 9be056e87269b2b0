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

// The tickets of askLatest, one count for the page's life, so that a ticket
// names one asking whichever question or dialog asked it. It starts at the
// clock, so a page loaded anew does not use its predecessor's tickets: a
// stop of the old page's that overtook nothing is still held by the back
// end, and would stop the new page's asking of the same number.
let tickets = Date.now();

export interface Latest<Q> {
  ask: (question: Q) => void; // asks at once, stopping the one on its way
  drop: () => void; // stops the one on its way; its answer is passed over
}

// A question of which only the latest asking is wanted and which is worth
// stopping: a merge preview of tens of thousands of photographs runs for
// minutes on the back end. Each asking goes out at once with a ticket of
// its own; one still on its way when a newer one is asked, or when the
// asker drops it, is stopped by its ticket, and its answer (whatever it is,
// a stopped one's refusal too) is passed over. Only the latest asking's
// answer or failure is taken, once.
export function askLatest<Q, T>(
  ask: (question: Q, ticket: number) => Promise<T>,
  stop: (ticket: number) => void,
  take: (answer: T) => void,
  fail: (error: unknown) => void,
): Latest<Q> {
  let wanted = 0; // the ticket whose answer is taken (0: none)
  let running: number | null = null;
  const halt = () => {
    if (running !== null) stop(running);
    running = null;
  };
  return {
    ask(question) {
      halt();
      const ticket = ++tickets;
      wanted = running = ticket;
      const settle = (answered: () => void) => {
        if (running === ticket) running = null;
        if (wanted !== ticket) return;
        wanted = 0;
        answered();
      };
      ask(question, ticket).then(
        (answer) => settle(() => take(answer)),
        (error) => settle(() => fail(error)),
      );
    },
    drop() {
      halt();
      wanted = 0;
    },
  };
}
