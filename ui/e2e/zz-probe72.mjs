import { closeApp, openApp, sleep, until, stopAll } from "./harness.mjs";
import { seededLibrary } from "./seeded.mjs";
const [binary, seeder] = process.argv.slice(2);
const seed = seededLibrary(seeder, 500000);
const app = await openApp(binary, "/tmp/probe72", "probe72", { prepare: (home) => seed(home), settings: { auto_analyze: false } });
try {
  await until(() => app.exec(`return performance.getEntriesByName("library:list-arrived").length || undefined;`), 120000);
  await sleep(1000);
} finally { await closeApp(app); await stopAll(); }
