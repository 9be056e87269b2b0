// Checks run inside the page: every focusable element has an accessible
// name and no positive tabindex; axe-core's rules on a screen; a keyboard
// walk that Tabs through a screen or a dialog. Installed once per page with
// install(app).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Key, until } from "./harness.mjs";

export const accessibleNameScript = `
window.__accessibleName = function (el) {
  const text = (s) => (s || "").replace(/\\s+/g, " ").trim();
  const by = el.getAttribute("aria-labelledby");
  if (by) return text(by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent || "").join(" "));
  if (el.getAttribute("aria-label")) return text(el.getAttribute("aria-label"));
  if (el.labels && el.labels.length) return text([...el.labels].map((l) => l.textContent).join(" "));
  if (el.tagName === "IMG") return text(el.getAttribute("alt"));
  const own = text(el.textContent) || [...el.querySelectorAll("img[alt], svg[aria-label]")].map((i) => i.getAttribute("alt") || i.getAttribute("aria-label")).join(" ");
  if (own && !["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName)) return text(own);
  return text(el.getAttribute("title") || el.getAttribute("data-tip") || el.getAttribute("placeholder"));
};
// The controls in the root: enabled, with a box, not inert. With stops,
// only those a Tab can stop at: drawn (a closed disclosure shows its summary
// alone) and, of a group of radio buttons, the checked one.
window.__focusables = function (root, stops) {
  const sel = 'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable="true"]';
  const drawn = (el) => {
    for (let d = el.closest("details:not([open])"); d; d = d.parentElement && d.parentElement.closest("details:not([open])")) {
      const summary = d.querySelector(":scope > summary");
      if (!summary || !summary.contains(el)) return false;
    }
    return !el.checkVisibility || el.checkVisibility({ visibilityProperty: true });
  };
  const found = [...(root || document).querySelectorAll(sel)].filter((el) =>
    !el.disabled && el.getAttribute("tabindex") !== "-1" && el.type !== "hidden" && el.getClientRects().length > 0 && !el.closest("[inert]")
    && (!stops || drawn(el)));
  if (!stops) return found;
  return found.filter((el) => {
    if (el.type !== "radio" || !el.name) return true;
    const group = found.filter((r) => r.type === "radio" && r.name === el.name && r.form === el.form);
    return el === (group.find((r) => r.checked) || group[0]);
  });
};`;

// The controls whose name does not start with the words they show. A
// control that shows a value (a drop-down's trigger, a field, a slider) is
// named by its caption first and is left out, as are shown texts of signs
// alone (×, ✎, ⚠ …), and a scrolling area the keyboard can take.
export async function misnamed(app, rootSelector = null) {
  return patiently(app, 60_000, () => app.exec(`${accessibleNameScript}
    const root = arguments[0] ? document.querySelector(arguments[0]) : document;
    const words = (s) => (s || "").toLowerCase().replace(/[^\\p{L}\\p{N}]+/gu, " ").trim();
    const bad = [];
    for (const el of window.__focusables(root)) {
      if (["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName) || el.getAttribute("aria-haspopup") === "listbox") continue;
      const role = el.getAttribute("role");
      if (["slider", "combobox", "spinbutton", "log", "region", "tabpanel", "group", "list", "listbox", "dialog", "document"].includes(role)) continue;
      // Letters and digits alone: spaces between a control's parts differ
      // between what it shows and how its name is put together.
      const shown = words(el.innerText).replaceAll(" ", "");
      if (!shown) continue;
      const name = words(window.__accessibleName(el)).replaceAll(" ", "");
      if (!name.startsWith(shown)) bad.push({ shows: el.innerText.replace(/\\s+/g, " ").trim(), named: window.__accessibleName(el) });
    }
    return bad;`, rootSelector));
}

export async function install(app) {
  await app.exec(accessibleNameScript);
}

// The focusable elements without a name, and any with a positive tabindex.
export async function unnamed(app, rootSelector = null) {
  return app.exec(`${accessibleNameScript}
    const root = arguments[0] ? document.querySelector(arguments[0]) : document;
    const bad = [];
    for (const el of window.__focusables(root)) {
      const name = window.__accessibleName(el);
      const tab = Number(el.getAttribute("tabindex") || 0);
      if (!name || tab > 0) bad.push(el.outerHTML.slice(0, 160));
    }
    return bad;`, rootSelector);
}

// Runs `fn` with the page's scripts allowed `ms`: a check over a whole
// screen takes seconds in the sanitized build on a loaded machine, longer
// than the harness allows an ordinary script.
async function patiently(app, ms, fn) {
  const before = await app.wd("GET", "/timeouts");
  await app.wd("POST", "/timeouts", { script: ms });
  try {
    return await fn();
  } finally {
    await app.wd("POST", "/timeouts", { script: before.script });
  }
}

// ---- axe-core ----

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// What a screen may not have at any impact: content outside the landmarks,
// a page without its main landmark or level-one heading, headings that skip
// a level (a reader's outline of the screen would have a hole).
const STRUCTURE = new Set(["region", "landmark-one-main", "page-has-heading-one", "heading-order", "landmark-unique", "landmark-no-duplicate-main",
  "landmark-no-duplicate-banner", "landmark-banner-is-top-level", "landmark-main-is-top-level"]);

// What floats over the page for a moment, as a dialog does: axe-core lets a
// dialog stand outside the landmarks, and so may a menu, a drop-down list
// and a tooltip, each hung at the end of the page from its control.
const POPUPS = "dialog, [role=dialog], [role=alertdialog], svg, [role=menu], [role=listbox], [role=tooltip]";

// axe-core's violations on the page as it is now, every rule axe runs by
// default: those of serious or critical impact and the structural ones
// above, each with the nodes it found (their selector and what failed).
// With `lesser`, answers { faults, lesser }: the rest, of moderate or minor
// impact, beside them.
export async function axeViolations(app, { lesser = false } = {}) {
  if (!(await app.exec("return typeof window.axe === 'object';"))) await app.exec(`${axeSource}\nreturn true;`);
  return patiently(app, 180_000, async () => {
    const found = await app.execAsync(`const done = arguments[1];
      axe.run(document, { resultTypes: ["violations"], checks: { region: { options: { regionMatcher: arguments[0] } } } }).then((r) => done(r.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 160), why: (n.failureSummary || "").replace(/\\s+/g, " ").slice(0, 240) })),
      }))), (e) => done({ error: String(e && e.stack || e) }));`, POPUPS);
    if (found.error) throw new Error(`axe-core failed: ${found.error}`);
    const fault = (v) => v.impact === "serious" || v.impact === "critical" || STRUCTURE.has(v.id);
    const faults = found.filter(fault);
    return lesser ? { faults, lesser: found.filter((v) => !fault(v)) } : faults;
  });
}

// ---- the keyboard walk ----

// Records every element the focus reaches from now on: its place among the
// controls shown at the start, whether it lies inside the root, its name,
// and whether it shows a focus ring that can be seen (an outline drawn for
// keyboard focus, not clipped away by what it sits in).
const walkScript = `
window.__walkStart = function (rootSelector, itemSelector) {
  const root = rootSelector ? document.querySelector(rootSelector) : document.body;
  const shown = itemSelector ? [...root.querySelectorAll(itemSelector)] : window.__focusables(root, true);
  const ringOf = (el) => {
    const cs = getComputedStyle(el);
    const width = parseFloat(cs.outlineWidth) || 0;
    if (!el.matches(":focus-visible")) return "no :focus-visible";
    if (cs.outlineStyle === "none" || width < 1) return "no outline";
    const rgba = cs.outlineColor.split(",");
    if (cs.outlineColor === "transparent" || (rgba.length === 4 && parseFloat(rgba[3]) === 0)) return "a transparent outline";
    // The ring's box, and the sides of it that every clipping box around it leaves.
    const r = el.getBoundingClientRect();
    const out = (parseFloat(cs.outlineOffset) || 0) + width;
    let box = { l: r.left - out, t: r.top - out, r: r.right + out, b: r.bottom + out };
    const ring = { ...box };
    // What lies in a fixed box (a dialog hung inside the top bar) is clipped
    // only by the boxes that hold fixed ones: those with a transform, a
    // filter, a perspective or paint containment.
    let escaped = cs.position === "fixed";
    for (let p = el.parentElement; p; p = p.parentElement) {
      const pc = getComputedStyle(p);
      const holds = pc.transform !== "none" || pc.filter !== "none" || (pc.backdropFilter || pc.webkitBackdropFilter || "none") !== "none"
        || pc.perspective !== "none" || /paint|layout|strict|content/.test(pc.contain || "");
      const clips = pc.overflowX !== "visible" || pc.overflowY !== "visible" || pc.clipPath !== "none";
      if (clips && (!escaped || holds)) {
        const q = p.getBoundingClientRect();
        box = { l: Math.max(box.l, q.left), t: Math.max(box.t, q.top), r: Math.min(box.r, q.right), b: Math.min(box.b, q.bottom) };
      }
      if (holds) escaped = false;
      if (pc.position === "fixed") escaped = true;
    }
    box = { l: Math.max(box.l, 0), t: Math.max(box.t, 0), r: Math.min(box.r, innerWidth), b: Math.min(box.b, innerHeight) };
    const sides = [box.l <= ring.l + 0.5, box.t <= ring.t + 0.5, box.r >= ring.r - 0.5, box.b >= ring.b - 0.5].filter(Boolean).length;
    return sides >= 3 ? "" : "a ring clipped on " + (4 - sides) + " sides";
  };
  const describe = (el) => (window.__accessibleName(el) || el.outerHTML.slice(0, 80)) + " (" + el.tagName.toLowerCase() + (el.getAttribute("role") ? " " + el.getAttribute("role") : "") + ")";
  const w = { shown, seen: [] };
  w.listener = (e) => {
    const el = e.target;
    if (!(el instanceof Element)) return;
    w.seen.push({ at: shown.indexOf(el), inside: root.contains(el), name: describe(el), ring: ringOf(el) });
  };
  document.addEventListener("focusin", w.listener, true);
  window.__walk = w;
  return { count: shown.length, names: shown.map(describe), at: shown.indexOf(document.activeElement) };
};
window.__walkTake = function () {
  const w = window.__walk;
  const seen = w.seen.splice(0);
  return seen;
};
window.__walkStop = function () {
  if (window.__walk) document.removeEventListener("focusin", window.__walk.listener, true);
  window.__walk = null;
};
`;

// Tabs through a screen or a dialog as a keyboard user would, from where
// the focus is (or, with `fromTop`, from the first control shown), until
// the focus has come round to a control it met already or `limit` presses
// went by. A menu is walked with its arrow key instead (`key`) over its
// `items`. Answers what went wrong: shown controls never reached, stops
// without a visible ring, focus that left a `modal` root, stops out of the
// document's order; and the stops themselves.
export async function keyboardWalk(app, options = {}) {
  return patiently(app, 60_000, () => walk(app, options));
}

async function walk(app, { root = null, modal = false, fromTop = false, limit = null, batch = 24, key = Key.Tab, items = null }) {
  // A dialog or a panel puts the focus in itself a moment after it shows:
  // the walk starts from there.
  if (root && !fromTop) {
    await until(() => app.exec("return document.activeElement?.closest(arguments[0]) ? true : null;", root), 10_000);
  }
  await app.exec(`${accessibleNameScript}${walkScript} return true;`);
  const start = await app.exec("window.__walkStop(); return window.__walkStart(arguments[0], arguments[1]);", root, items);
  if (fromTop) await app.exec("const w = window.__walk; const first = w.shown[0]; if (first) first.focus(); w.seen.splice(0); return true;");
  // The control the walk starts on counts as reached; its ring is looked at
  // when the walk comes round to it again.
  const stops = [];
  const at = fromTop ? 0 : start.at;
  if (at >= 0) stops.push({ at, inside: true, name: start.names[at], ring: "" });
  const max = limit ?? start.count + 4;
  let wrapped = false;
  for (let pressed = 0; pressed < max && !wrapped; pressed += batch) {
    const n = Math.min(batch, max - pressed);
    const actions = [];
    for (let i = 0; i < n; i++) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const seen = await app.exec("return window.__walkTake();");
    // Up to the first control met again: the rest goes round once more.
    for (const s of seen) {
      if (wrapped) break;
      if (s.at >= 0 && stops.some((p) => p.at === s.at)) wrapped = true;
      stops.push(s);
    }
  }
  await app.exec("window.__walkStop(); return true;");
  const reached = new Set(stops.map((s) => s.at));
  const faults = [];
  const missed = start.names.filter((_, i) => !reached.has(i));
  if (missed.length) faults.push(`never reached: ${missed.join("; ")}`);
  for (const s of stops) if (s.ring) faults.push(`${s.name}: ${s.ring}`);
  if (modal) for (const s of stops) if (!s.inside) faults.push(`the focus left the dialog for ${s.name}`);
  // The natural order: each stop after the one before it in the document,
  // but for the one turn from the end back to the start.
  const places = stops.filter((s) => s.at >= 0).map((s) => s.at);
  const turns = places.filter((p, i) => i > 0 && p <= places[i - 1]).length;
  if (turns > 1) faults.push(`out of order: ${places.join(" ")}`);
  return { faults: [...new Set(faults)], stops: stops.map((s) => s.name), shown: start.count };
}

// How many presses of Tab from where the focus is take it into `css`, or
// null when `limit` presses do not.
export async function tabsInto(app, css, limit = 40) {
  for (let n = 1; n <= limit; n++) {
    await app.press(Key.Tab);
    if (await app.exec("return !!document.activeElement?.closest(arguments[0]);", css)) return n;
  }
  return null;
}
