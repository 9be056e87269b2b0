// Every screen and dialog as a keyboard user and a screen reader meet them,
// in one window on one small shoot: axe-core's rules in the dark and the
// light theme (no serious or critical fault, landmarks and a level-one
// heading), and a walk by Tab that must reach every control shown, each with
// a ring that can be seen, in the document's order, never leaving a dialog.
// A screenshot of each screen in each theme is kept.
//   node access.e2e.mjs <quillmere binary> <artifacts folder>
import { Key, makeCard, runFlows, until } from "./harness.mjs";
import { axeViolations, install, keyboardWalk } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node access.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

const SETTINGS = '[role="dialog"][aria-label="Settings"]';
const THEMES = ["ember", "linen"];

// A button of `scope` by its text, once there is one.
const byText = (app, scope, text) =>
  app.element(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim().startsWith(arguments[1])) ?? null;`, scope, text);

const brief = (violations) => violations.map((v) =>
  `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target} - ${n.why.replace(/^Fix (any|all) of the following: /, "").replace(/Expected contrast ratio of [\d.:]+/, "")}`).join(" | ")}`);

// The checks of one screen: axe-core in each theme, with a screenshot of
// each, then the keyboard walk (a dialog's walk starts where it put the
// focus; a screen's from its first control).
async function screen(app, t, name, { root = null, modal = false } = {}) {
  for (const theme of THEMES) {
    await app.exec("document.documentElement.dataset.theme = arguments[0]; return true;", theme);
    await app.frames();
    const found = await axeViolations(app);
    t(`${name} (${theme}): axe-core finds no serious or critical fault, nor one of structure`, found.length === 0, brief(found));
    await app.screenshot(`access-${name.replaceAll(" ", "-")}-${theme}`);
  }
  await app.exec("document.documentElement.dataset.theme = arguments[0]; return true;", THEMES[0]);
  const walk = await keyboardWalk(app, { root, modal, fromTop: !modal });
  t(`${name}: Tab reaches each of its ${walk.shown} controls in order, each with a ring${modal ? ", and stays in the dialog" : ""}`,
    walk.shown > 0 && walk.faults.length === 0, walk.faults);
  return walk;
}

const shoot = {
  options: { settings: { auto_analyze: false } },
  async setup(app, t) {
    await install(app);
    const card = await makeCard(app, "card", 4);
    const started = await app.call("start_ingest", { dir: card });
    t("the shoot's ingest starts", Number.isInteger(started.ok), started);
    const shown = await until(async () => ((await app.photoCount()) === 4 ? true : undefined), 60_000, 200);
    t("its four photographs show", shown === true);
    await app.waitGone(".scrim", 20_000);
    for (const close of await app.findAll('.toast [aria-label^="Close the"]')) await app.click(close).catch(() => {});
    await app.waitGone(".toast", 20_000);
  },
};

await runFlows({ binary, artifacts }, [
  ["library", { shared: shoot }, async (app, t) => {
    await screen(app, t, "library grid");
    await app.click(".area .tile");
    await app.waitFor(".inspector");
    await screen(app, t, "library with the inspector");
  }],

  ["settings", { shared: shoot }, async (app, t) => {
    await app.click('.topbar [aria-label="Settings"]');
    await app.waitFor(`${SETTINGS} nav`);
    const panes = await app.exec(`return [...document.querySelectorAll(arguments[0] + " nav button")].map((b) => b.textContent.trim());`, SETTINGS);
    for (const pane of panes) {
      await app.click(await byText(app, `${SETTINGS} nav button`, pane));
      await app.waitFor(`${SETTINGS} [role="region"][aria-label="${pane} settings"]`);
      await screen(app, t, `settings ${pane}`, { root: SETTINGS, modal: true });
    }
    await app.press(Key.Escape);
    t("Escape closes the settings", await app.waitGone(SETTINGS));
  }],
]);
