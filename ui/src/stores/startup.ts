// The first load of the page. Until the back end has registered its state,
// commands that need it answer a text holding "not managed"; the load is
// then tried again after 0.5, 1.5, 3, 6 and 10 s, the error cleared before
// each try. After the last the error stays on screen.

import { appStore, loadAll } from "./app.svelte";
import { subscribeJobs } from "./jobs.svelte";

export const retryWaitsMs = [500, 1500, 3000, 6000, 10_000] as const;

const notManaged = (e: string | null) => e !== null && e.toLowerCase().includes("not managed");

let started: Promise<void> | null = null;

export function startUp(wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))): Promise<void> {
  started ??= (async () => {
    subscribeJobs();
    await loadAll({ missingLater: true });
    for (const ms of retryWaitsMs) {
      if (!notManaged(appStore.error)) return;
      await wait(ms);
      appStore.error = null;
      await loadAll({ missingLater: true });
    }
  })();
  return started;
}
