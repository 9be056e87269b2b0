// The first load of the page. Until the back end has registered its state,
// commands that need it answer a text holding "not managed"; the load is
// then tried again after 0.5, 1.5, 3, 6 and 10 s, the error cleared before
// each try. After the last the error stays on screen.

import { appStore, loadAll } from "./app.svelte";
import { subscribeJobs } from "./jobs.svelte";

export const retryWaitsMs = [500, 1500, 3000, 6000, 10_000] as const;

// Whether the last load met the back end still starting: its error text
// says so, or any of its loaders did (they run side by side, and another
// loader's failure may be the text that stayed).
async function load(): Promise<boolean> {
  const before = appStore.notManagedFailures;
  await loadAll({ missingLater: true });
  return appStore.notManagedFailures > before || /not managed/i.test(appStore.error ?? "");
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The load with its retries; settles when the page has its data or the
// last retry failed too.
export async function firstLoad(wait = sleep): Promise<void> {
  let starting = await load();
  for (const ms of retryWaitsMs) {
    if (!starting) return;
    await wait(ms);
    appStore.error = null;
    starting = await load();
  }
}

let started: Promise<void> | null = null;

// Once per page: the job events, then the first load.
export function startUp(): Promise<void> {
  started ??= (subscribeJobs(), firstLoad());
  return started;
}
