// Every screen and dialog as a keyboard user and a screen reader meet them,
// in one window on one small shoot: axe-core's rules in the dark and the
// light theme (no serious or critical fault, landmarks and a level-one
// heading), names that start with what their controls show, and a walk by
// Tab that must reach every control shown, each with a ring that can be
// seen, in the document's order, never leaving a dialog.
// A screenshot of each screen in each theme is kept.
//   node access.e2e.mjs <quillmere binary> <artifacts folder>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, libraryRegistry, makeCard, runFlows, seedLibrary, until } from "./harness.mjs";
import { axeViolations, install, keyboardWalk, misnamed, tabsInto } from "./a11y.mjs";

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
async function screen(app, t, name, { root = null, modal = false, key, items, fromTop = !modal && !root } = {}) {
  for (const theme of THEMES) {
    await app.exec("document.documentElement.dataset.theme = arguments[0]; return true;", theme);
    await app.frames();
    const { faults, lesser } = await axeViolations(app, { lesser: true });
    t(`${name} (${theme}): axe-core finds no serious or critical fault, nor one of structure`, faults.length === 0, brief(faults));
    // Of moderate or minor impact: told, for the next look, not failed.
    for (const line of brief(lesser)) console.log(`note ${name} (${theme}): ${line}`);
    await app.screenshot(`access-${name.replaceAll(" ", "-")}-${theme}`);
  }
  await app.exec("document.documentElement.dataset.theme = arguments[0]; return true;", THEMES[0]);
  const names = await misnamed(app, root);
  t(`${name}: each control's name starts with what it shows`, names.length === 0, names);
  const walk = await keyboardWalk(app, { root, modal, fromTop, key, items });
  t(`${name}: ${key ? "the arrow key" : "Tab"} reaches each of its ${walk.shown} controls in order, each with a ring${modal ? ", and stays in the dialog" : ""}`,
    walk.shown > 0 && walk.faults.length === 0, walk.faults);
  await app.screenshot(`access-${name.replaceAll(" ", "-")}-keys`);
  return walk;
}

// A dialog that asks: once it shows, checked as a screen, then left with
// Escape, which closes it alone (`under`: what must stay open beneath it).
async function question(app, t, name, css, shows, under = null) {
  t(shows, !!(await app.waitFor(css)));
  await screen(app, t, name, { root: css, modal: true });
  await app.press(Key.Escape);
  t(`Escape leaves the ${name}${under ? ", and what it stood over stays" : ""}`,
    (await app.waitGone(css)) === true && (!under || (await app.findAll(under)).length > 0));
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

// Opens the context menu of an element as a press of the secondary button would.
const contextMenu = (app, css) => app.exec(`const t = document.querySelector(arguments[0]); const r = t.getBoundingClientRect();
  t.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
  return true;`, css);

// Puts the keyboard focus on an element, as a Tab to it would.
const focusOn = (app, css) => until(() => app.exec(`const el = document.querySelector(arguments[0]);
  if (!el) return null; el.focus(); return document.activeElement === el || null;`, css));

// The page as the mobile shell shows it, which asks for a folder through
// its own picker rather than the shell's dialog; and back.
const mobileShell = (app, on) => app.exec(`if (arguments[0]) Object.defineProperty(navigator, "userAgent",
  { configurable: true, get: () => "Mozilla/5.0 (Linux; Android 14) AppleWebKit/605.1.15 Quillmere" });
  else delete navigator.userAgent;
  return /Android/.test(navigator.userAgent) === arguments[0];`, on);

// A job's event as the back end pushes it. The question before stopping a
// job closes by itself once the job ends, so the flow holds one running for
// as long as it looks, whatever the machine's load, and ends it after.
const jobEvent = (app, event) => app.exec(`window.__QUILLMERE__.event("job", arguments[0]); return true;`,
  { job_kind: "export", done: 1, total: 3, message: null, stage: "", ...event });

const MENU = '[role="menu"]';
const ITEMS = '[role="menuitem"]:not([aria-disabled="true"])';

await runFlows({ binary, artifacts }, [
  ["library", { shared: shoot }, async (app, t) => {
    await screen(app, t, "library grid");
    await app.click(".area .tile");
    await app.waitFor(".inspector");
    await screen(app, t, "library with the inspector");

    await app.click('.toolbar [aria-label="Show the folder tree"]');
    await app.waitFor(".side");
    await screen(app, t, "library with the folder tree");
    // A folder's menu, and the two questions it leads to.
    const folderRow = ".side .line .row[title]";
    await focusOn(app, folderRow);
    await app.press(Key.Shift, Key.F10);
    t("Shift+F10 opens a folder's menu", !!(await app.waitFor(MENU)));
    await screen(app, t, "folder menu", { root: MENU, key: Key.ArrowDown, items: ITEMS });
    // The file dialog's answer, there before the menu item asks for it.
    const elsewhere = join(app.home, "elsewhere");
    mkdirSync(elsewhere, { recursive: true });
    await app.dialogs(elsewhere);
    await app.click(await byText(app, `${MENU} [role="menuitem"]`, "Moved?"));
    await question(app, t, "folder relocation question", '[role="dialog"][aria-modal="true"]', "pointing a folder at a new place asks before rewriting");
    await contextMenu(app, folderRow);
    await app.waitFor(MENU);
    await app.click(await byText(app, `${MENU} [role="menuitem"]`, "Remove"));
    await question(app, t, "folder removal question", '[role="dialog"][aria-label^="Remove this folder"]', "removing a folder from the library asks first");
    await app.click(".side .overview-btn");
    await app.waitFor(".overview");
    await screen(app, t, "overview");
    await app.click(".overview header .btn");
    await app.waitFor(".area .tile");
    await app.click('.toolbar [aria-label="Hide the folder tree"]');

    await focusOn(app, ".toolbar .trigger[title^='Sorted by']");
    await app.press(Key.Enter);
    await app.waitFor(".popover");
    await screen(app, t, "sort popover", { root: ".popover" });
    t("Tab past its last row closes the sort popover", await app.waitGone(".popover"));
    await focusOn(app, ".toolbar .trigger[aria-haspopup='dialog']:not([title^='Sorted by'])");
    await app.press(Key.Enter);
    await app.waitFor(".popover.label-filter");
    await screen(app, t, "label popover", { root: ".popover" });
    await app.press(Key.Escape);
    await app.waitGone(".popover");

    await focusOn(app, ".area .tile");
    await app.press(Key.Shift, Key.F10);
    t("Shift+F10 opens a photo's menu", !!(await app.waitFor(MENU)));
    await screen(app, t, "photo menu", { root: MENU, key: Key.ArrowDown, items: ITEMS });
    await app.press(Key.Tab);
    t("Tab closes the photo menu", await app.waitGone(MENU));

    await app.click(".area .tile");
    await app.press(Key.Delete);
    await question(app, t, "removal", '[role="dialog"][aria-label^="Remove"]', "Delete asks before removing the photo");

    const tiles = await app.findAll(".area .tile");
    await app.click(tiles[0]);
    await app.clickWith(Key.Control, tiles[1]);
    await contextMenu(app, ".area .tile");
    await app.waitFor(MENU);
    await app.click(await byText(app, `${MENU} [role="menuitem"]`, "Merge"));
    const merge = ".merge [role='dialog']";
    await app.waitFor(merge);
    await screen(app, t, "merge, the kind", { root: merge, modal: true });
    await app.click(".merge .next");
    await app.waitFor(".merge .go");
    await screen(app, t, "merge, the settings", { root: merge, modal: true });
    await app.press(Key.Escape);
    await app.waitGone(".merge");

    await app.click(tiles[0]);
    await app.press(Key.Enter);
    await app.waitFor(".viewer");
    await screen(app, t, "viewer", { root: ".viewer", modal: true });
    await focusOn(app, ".viewer .btn.grade");
    await app.press(Key.Enter);
    await app.waitFor(".popover.grade-menu");
    await screen(app, t, "viewer's grade popover", { root: ".popover" });
    await app.press(Key.Escape);
    await app.waitGone(".popover");
    await app.press(Key.Escape);
    await app.waitGone(".viewer");

    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    await app.waitFor(".cull");
    await screen(app, t, "cull review");
    await app.click(await byText(app, ".toolbar .btn", "Re-analyze"));
    const ask = '[role="dialog"][aria-label^="Re-analyze"]';
    await app.waitFor(ask);
    await screen(app, t, "re-analyze question", { root: ask, modal: true });
    await app.press(Key.Escape);
    await app.waitGone(ask);
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    await app.waitFor(".area .tile");
  }],

  ["top bar", { shared: shoot }, async (app, t) => {
    await focusOn(app, ".topbar .trigger");
    await app.press(Key.Enter);
    await app.waitFor(".panel");
    await screen(app, t, "library menu", { root: ".panel" });
    t("Tab past its last item closes the library menu", await app.waitGone(".panel"));
    await app.click(".topbar .trigger");
    await app.click(await byText(app, ".panel .item", "New library"));
    await app.waitFor("form.create");
    await screen(app, t, "new library form", { root: "form.create" });
    await app.press(Key.Escape);
    await app.waitGone("form.create");

    // A folder that is not there: the ingest fails and says so.
    await app.dialogs(join(app.home, "pulled-card"));
    await app.click(".topbar .ingest");
    await app.waitFor(".error-bar");
    await screen(app, t, "error bar", { root: ".error-bar", fromTop: true });
    await app.click('.error-bar [aria-label="Clear the error"]');
    await app.waitGone(".error-bar");

    await app.click(".topbar .my-style");
    const style = '[role="dialog"][aria-label="Learn my editing style"]';
    await app.waitFor(style);
    await screen(app, t, "style panel", { root: style, modal: true });
    await app.press(Key.Escape);
    await app.waitGone(style);

    await app.click(await byText(app, ".topbar .btn", "⚠"));
    const gate = '[role="dialog"][aria-label="Download ML models"]';
    await app.waitFor(gate);
    await screen(app, t, "models gate", { root: gate, modal: true });
    await app.click(`${gate} .continue`);
    await app.waitGone(gate);

    // A job running in the corner, and the question before stopping it.
    const job = 900_001;
    await jobEvent(app, { job_id: job, phase: "progress" });
    t("a running job shows its toast", !!(await app.waitFor(".toast")));
    await screen(app, t, "job toast", { root: ".toasts", fromTop: true });
    await app.click('.toast [aria-label="Stop export"]');
    await question(app, t, "job stop question", '[role="dialog"][aria-label="Stop export?"]', "stopping a job asks first");
    await jobEvent(app, { job_id: job, phase: "cancelled" });
    await app.click('.toast [aria-label="Close the export notice"]');
    await app.waitGone(".toast");

    // The mobile shell's folder picker, asked for by an ingest.
    t("the page takes the mobile shell's part", await mobileShell(app, true));
    await app.click(".topbar .ingest");
    const picker = '.picker[role="dialog"][aria-label="Select a session folder"]';
    await app.waitFor(`${picker} .places button`);
    await question(app, t, "folder picker", picker, "an ingest on the mobile shell asks through the page's folder picker");
    t("and gives it back", await mobileShell(app, false));

    await app.press(Key.Control, Key.Shift, "`");
    await app.waitFor(".devlog");
    await screen(app, t, "developer log", { root: ".devlog", fromTop: true });
    await app.press(Key.Control, Key.Shift, "`");
    await app.waitGone(".devlog");
  }],

  ["settings", { shared: shoot }, async (app, t) => {
    // An add-on's model, as a finished download leaves it: its pane then
    // offers to switch it off and to remove it, after a question.
    const addon = join(app.home, "data", "Quillmere", "addons", "depth");
    mkdirSync(addon, { recursive: true });
    writeFileSync(join(addon, "depth-anything-v2-small-1.onnx"), "not a real model");
    await app.click('.topbar [aria-label="Settings"]');
    await app.waitFor(`${SETTINGS} nav`);
    const panes = await app.exec(`return [...document.querySelectorAll(arguments[0] + " nav button")].map((b) => b.textContent.trim());`, SETTINGS);
    for (const pane of panes) {
      await app.click(await byText(app, `${SETTINGS} nav button`, pane));
      await app.waitFor(`${SETTINGS} [role="region"][aria-label="${pane} settings"]`);
      await screen(app, t, `settings ${pane}`, { root: SETTINGS, modal: true });
    }
    await app.click(await byText(app, `${SETTINGS} nav button`, "Add-ons"));
    const card = `${SETTINGS} article[aria-label="Depth"]`;
    await app.click(await byText(app, `${card} button`, "Remove"));
    const removal = '[role="dialog"][aria-label="Remove the Depth add-on?"]';
    await question(app, t, "add-on removal question", removal, "removing an add-on asks first", SETTINGS);
    // Removed, so the flows after this one meet no add-on.
    await app.click(await byText(app, `${card} button`, "Remove"));
    await app.click(await byText(app, `${removal} button`, "Remove"));
    await app.waitGone(removal);
    t("the removed add-on is offered for download again", !!(await byText(app, `${card} button`, "Allow and download")));

    // The mobile shell's folder picker over the settings, for a destination,
    // with a new folder being named.
    await app.click(await byText(app, `${SETTINGS} nav button`, "Export"));
    t("the page takes the mobile shell's part", await mobileShell(app, true));
    await app.click(await byText(app, `${SETTINGS} .field:has(input[aria-label="Quick export folder"]) button`, "Choose…"));
    const picker = '.picker[role="dialog"][aria-label="Quick export folder"]';
    await app.click(await byText(app, `${picker} button`, "New folder"));
    await app.waitFor(`${picker} .new-name`);
    await question(app, t, "destination picker", picker, "a destination on the mobile shell is asked for through the page's folder picker",
      SETTINGS);
    t("and gives it back", await mobileShell(app, false));

    await app.click(await byText(app, `${SETTINGS} .foot button`, "Reset to defaults"));
    const ask = '[role="dialog"][aria-label^="Restore every setting"]';
    await app.waitFor(ask);
    await screen(app, t, "settings reset question", { root: ask, modal: true });
    await app.press(Key.Escape);
    await app.waitGone(ask);
    await app.press(Key.Escape);
    t("Escape closes the settings", await app.waitGone(SETTINGS));
  }],

  ["edit", { shared: shoot }, async (app, t) => {
    await app.click(".area .tile");
    await app.press("e");
    await app.waitFor(".edit-view .canvas", 30_000);
    await app.waitFor('.edit-panel input[type="range"][aria-label="Exposure"]');
    const where = await app.focused();
    const toBar = await tabsInto(app, ".topbar");
    t("opened by its key, the editor leaves the top bar the first thing Tab reaches", toBar === 1, { toBar, where });
    await screen(app, t, "editor");
    await focusOn(app, ".edit-view .scene");
    await app.press(Key.Shift, Key.F10);
    t("Shift+F10 opens a scene's menu", !!(await app.waitFor(MENU)));
    await screen(app, t, "scene menu", { root: MENU, key: Key.ArrowDown, items: ITEMS });
    await app.press(Key.Escape);
    await app.waitGone(MENU);
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Masks"));
    await app.waitFor(".selections");
    await screen(app, t, "editor masks");
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Info"));
    await screen(app, t, "editor info");
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Edit"));
    await app.click(await byText(app, ".edit-panel button", "Crop/rotate"));
    await app.waitFor('.crop-tool [role="group"][aria-label="Crop controls"] button');
    await screen(app, t, "crop tool");
    await app.press(Key.Escape);
    await app.waitGone(".crop-tool");
    await app.click('.edit-view button[aria-haspopup="menu"][aria-label^="Guide:"]');
    await app.waitFor(".guide-menu");
    await screen(app, t, "guide menu", { root: ".guide-menu", key: Key.ArrowDown, items: '[role^="menuitem"]' });
    await app.press(Key.Escape);
  }],

  ["export", { shared: shoot }, async (app, t) => {
    await app.click('.topbar [aria-label="Export"]');
    await app.waitFor(".export .count");
    await screen(app, t, "export");
    await app.click(await byText(app, ".export .tabs button", "The album slice"));
    await screen(app, t, "export album slice");
    await app.click(await byText(app, ".export .tabs button", "The whole selection"));
    // A watermark the page draws, chosen through the file dialog.
    const mark = join(app.home, "mark.png");
    writeFileSync(mark, Buffer.from(await app.exec(`const c = document.createElement("canvas"); c.width = 40; c.height = 20;
      const g = c.getContext("2d"); g.fillStyle = "#fff"; g.fillRect(4, 4, 32, 12); return c.toDataURL("image/png").split(",")[1];`), "base64"));
    await app.dialogs(mark);
    await app.click(await byText(app, ".export button", "Choose…"));
    await app.waitFor('.export img[alt^="The chosen watermark"]');
    await app.click(await byText(app, ".export button", "Preview on a photograph"));
    const preview = '[role="dialog"][aria-label="Watermark preview"]';
    await app.waitFor(preview);
    await screen(app, t, "watermark preview", { root: preview, modal: true });
    await app.press(Key.Escape);
    await app.waitGone(preview);

    await app.click('.topbar [aria-label="Library"]');
  }],

  // A library that cannot be opened: the question at start-up, then the
  // library menu of two libraries and its question before a delete.
  ["unopened library", {
    prepare: (home) => libraryRegistry(home, [
      { id: "trip", name: "Trip", temporary: false, opened_at: 300 },
      { id: "default", name: "Default", temporary: false, opened_at: 100 },
    ]),
  }, async (app, t) => {
    await install(app);
    await question(app, t, "unopened library", '[role="alertdialog"][aria-labelledby="unopened-title"]', "the damaged library is told of at start-up");
    await app.click(".topbar .trigger");
    await app.waitFor(".panel .delete");
    await app.click(".panel .delete");
    await question(app, t, "library deletion question", '[role="dialog"][aria-label^="Delete"]', "deleting a library asks first");
  }],

  // The library at archive scale, where a grid or a folder tree that drew
  // every photograph would show. The grid draws the rows near its visible
  // part alone: each walk starts from its top, so the rows a Tab reaches are
  // drawn ahead of it.
  ["archive", { settings: { auto_analyze: false }, prepare: (home) => seedLibrary(binary, home, 3000) }, async (app, t) => {
    await install(app);
    t("the seeded archive shows", !!(await app.waitFor(".area .tile", 60_000)));
    await screen(app, t, "archive grid");
    // Shoots in many folders show the tree by themselves once the folders
    // are known; until then the toolbar offers it.
    const tree = await until(async () => {
      if ((await app.findAll(".side")).length) return true;
      for (const show of await app.findAll('.toolbar [aria-label="Show the folder tree"]')) await app.click(show).catch(() => {});
      return undefined;
    }, 60_000, 250);
    t("the archive's folder tree shows", tree === true);
    const top = await until(() => app.exec(`const v = document.querySelector(".area .viewport"); v.scrollTop = 0;
      return v.scrollTop === 0 && !!v.querySelector(".tile") && v.querySelector(".cell").getBoundingClientRect().top >= v.getBoundingClientRect().top || null;`));
    t("the archive's grid is back at its top", top === true);
    await screen(app, t, "archive folder tree");

    // The cull review of hundreds of photographs: one stop of Tab for them
    // (with the button beside it that opens it large), the arrows and the
    // page keys moving among them with the ring, drawn a screenful at a time.
    await app.click(".toolbar .modes .btn:nth-of-type(2)");
    t("the archive's cull review shows", !!(await app.waitFor(".cull .cell .tile")));
    await screen(app, t, "archive cull review");
    const stops = await app.exec(`return [...document.querySelectorAll(".cull button")].filter((b) => b.tabIndex >= 0).map((b) => b.className);`);
    t("Tab stops at its photographs once", stops.length === 2 && /tile/.test(stops[0]) && /expand/.test(stops[1]), stops);
    await focusOn(app, '.cull .tile[tabindex="0"]');
    const place = () => app.exec(`const a = document.activeElement, cell = a?.closest(".cell[data-at]");
      if (!cell || !a.classList.contains("tile")) return null;
      const v = document.querySelector(".cull").getBoundingClientRect(), r = a.getBoundingClientRect();
      const sections = [...document.querySelectorAll(".cull section")];
      const [section, index] = cell.dataset.at.split(":").map(Number);
      return { section, index, id: a.dataset.photoId, ring: a.matches(":focus-visible"), seen: r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5,
        cells: document.querySelectorAll(".cull .cell:not([hidden])").length, last: sections.at(-1) === cell.closest("section"),
        count: Number(cell.closest("section").querySelector("h2 .n").textContent.replace(/[^0-9]/g, "")) };`);
    const after = (from) => (p) => p && (p.section > from.section || (p.section === from.section && p.index > from.index));
    const moved = async (key, ok) => {
      await app.press(key);
      return (await until(async () => {
        const p = await place();
        return ok(p) ? p : undefined;
      })) ?? { failed: await place() };
    };
    let at = await place();
    const steps = [];
    for (const key of [Key.ArrowRight, Key.ArrowDown, Key.PageDown, Key.PageDown]) {
      at = await moved(key, after(at));
      steps.push(at);
    }
    t("the arrows and Page Down move on through the photographs, each shown with its ring",
      steps.every((p) => p.ring && p.seen && p.cells < 150), steps);
    const end = await moved(Key.End, (p) => p?.last && p.index === p.count - 1);
    t("End reaches the last photograph of the last pile, in view with its ring, a screenful drawn",
      !!end.ring && end.seen && end.cells < 150 && end.section > 0, end);
    await app.screenshot("access-archive-cull-review-end");
    const home = await moved(Key.Home, (p) => p?.section === 0 && p.index === 0);
    t("Home the first", !!home.ring && home.seen, home);
    // Space rescues it to another pile: the keyboard stays at its place, on
    // the photograph that takes it.
    const rescued = home.id;
    const next = await moved(Key.Space, (p) => p?.section === 0 && p.index === 0 && p.id !== rescued);
    t("Space grades the photograph away and the focus stays at its place, with its ring", !!next.ring && next.seen, { rescued, next });
    await app.click(".toolbar .modes .btn:nth-of-type(1)");
    await app.waitFor(".area .tile");
  }],
]);
