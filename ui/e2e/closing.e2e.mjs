// End-to-end: closing the window while a grade given to the whole library
// is still being stored. The close waits: the page says how many changes
// are left, and the window closes by itself once every one is stored, so
// the catalogue holds the grade on every photograph.
//   node closing.e2e.mjs <quillmere binary> <artifacts folder>
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Key, catalogOf, runFlows, seedLibrary, shownCount, until } from "./harness.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node closing.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

// Enough photographs that their grades are still going out when the close
// comes a moment after the key, on any machine the flows run on.
const PHOTOS = 5000;
const here = dirname(fileURLToPath(import.meta.url));

// The running program's process id and display, from its start script's note.
function program(home) {
  const pid = readFileSync(join(home, "program.pid"), "utf8").trim();
  const env = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
  return { pid, display: env.find((e) => e.startsWith("DISPLAY="))?.slice(8) };
}
const running = (pid) => {
  try {
    return !/^\S+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, "latin1"));
  } catch {
    return false;
  }
};

await runFlows({ binary, artifacts }, [
  ["closing while a whole library's grade is stored waits for it", {
    prepare: (home) => seedLibrary(binary, home, PHOTOS, 2), settings: { auto_analyze: false },
  }, async (app, t) => {
    t("the seeded library shows", await until(async () => ((await shownCount(app)) === PHOTOS ? true : undefined), 120_000, 250));
    for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
    await app.click(".area .tile");
    await app.press(Key.Home);
    await app.press(Key.Shift, Key.End);
    t("everything is selected", await until(async () =>
      ((await app.exec(`return document.querySelectorAll(".area .tile.selected").length > 1;`)) ? true : undefined), 30_000));
    const { pid, display } = program(app.home);
    await app.press("3"); // Poor
    execFileSync("python3", [join(here, "wm-close.py"), "Quillmere"], { env: { ...process.env, DISPLAY: display } });
    const notice = await until(async () => (await app.exec(`return document.querySelector(".closing")?.textContent ?? null;`)) ?? undefined, 10_000);
    t("the page says the close waits for the changes", /Storing [\d,.\s]+ changes? before the window closes/.test(notice ?? ""), notice);
    // The notice as the photographer sees it; a quick build may have stored
    // everything and closed before the picture is taken.
    await app.screenshot("closing-waits").catch(() => {});
    t("the window is still open while they are stored", running(pid));
    t("the window closes by itself once they are stored", await until(async () => (running(pid) ? undefined : true), 180_000, 200));
    const r = spawnSync("python3", ["-c", "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])",
      catalogOf(app.home, "default"), "SELECT count(*) FROM verdicts WHERE by_user = 1 AND grade = 1"], { encoding: "utf8" });
    t("the catalogue holds the grade on every photograph", Number(r.stdout.trim()) === PHOTOS, r.stdout.trim() || r.stderr);
  }],
]);
