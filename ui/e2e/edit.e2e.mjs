// End-to-end flows of the editing screen on one program and one real ingest
// of photographs the test draws (a bright sky over a red patch on grass),
// without models: E opens the selected photograph, an Exposure drag made of
// real pointer input is stored as one undo step that Ctrl+Z takes back, the
// picture follows Exposure while it moves, the
// original shows while Backslash is held, and the split view's divider
// drags, the People group's skin dials are stored, retouch spots are
// painted, cloned, moved and deleted on the canvas, a new mask takes two brush strokes and a lasso and a layer over it
// is brightened, a crop at 3:2 with a quarter turn and levelling is stored,
// after which the split view's halves and the held original line up with
// the edited picture, one press and drag on the tone curve (and on its
// green channel) moves one point that stays under the pointer, and
// the thirds guide is kept across a reload; moving Elements' Air has the
// photograph analysed for its sky, and on the other photograph Detect
// objects finds the sky, whose ready-made selection becomes a layer that
// is brightened.
//   node edit.e2e.mjs <quillmere binary> <artifacts folder>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, ref, runFlows, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node edit.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

// A 1800 × 1200 frame: a bright sky over grass with a red patch.
const frame = (app, shift) => app.exec(`const [shift] = arguments; const w = 1800, h = 1200;
  const c = document.createElement("canvas"); c.width = w; c.height = h; const g = c.getContext("2d");
  const sky = g.createLinearGradient(0, 0, 0, h * 0.55); sky.addColorStop(0, "#5da2e8"); sky.addColorStop(1, "#dcecfb");
  g.fillStyle = sky; g.fillRect(0, 0, w, h * 0.55);
  g.fillStyle = "#4d6b35"; g.fillRect(0, h * 0.55, w, h * 0.45);
  g.fillStyle = "#d22a22"; g.fillRect(w * 0.3 + shift, h * 0.65, w * 0.25, h * 0.22);
  return c.toDataURL("image/jpeg", 0.9).split(",")[1];`, shift);

const found = (el) => (el ? Object.values(el)[0] : null);
const byText = (app, css, text) =>
  app.exec(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim().startsWith(arguments[1])) ?? null;`, css, text).then(found);

const storedEdit = async (app, id) => {
  const r = await app.call("get_edit", { photoId: id });
  if (r.err) throw new Error(r.err);
  return r.ok;
};

// The edited picture is on the canvas once its image has pixels.
const canvasPainted = (app) => until(() => app.exec(`const img = document.querySelector(".edit-view .canvas img.edited");
  return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : undefined;`), 60_000, 100);

// The id of the photograph on the canvas.
const editingId = async (app) => {
  const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
  return (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
};

const shoot = {
  async setup(app, t) {
    await install(app);
    const dir = join(app.home, "field");
    mkdirSync(dir);
    for (let i = 0; i < 2; i++) writeFileSync(join(dir, `field_${i + 1}.jpg`), Buffer.from(await frame(app, i * 120), "base64"));
    await app.waitFor(".topbar .ingest");
    await app.dialogs(dir);
    await app.click(".topbar .ingest");
    const shown = await until(async () => ((await app.findAll(".area .tile")).length === 2 ? true : undefined), 120_000, 300);
    t("the drawn photographs are ingested", shown === true);
    await app.waitGone(".scrim", 20_000);
    for (const close of await app.findAll('.toast [aria-label^="Close the"], .error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  },
};

await runFlows({ binary, artifacts }, [
  ["open with E", { shared: shoot }, async (app, t) => {
    const id = await app.exec(`return Number(document.querySelector(".area .tile").dataset.photoId);`);
    await app.click(`.area .tile[data-photo-id="${id}"]`);
    await app.press("e");
    t("E opens the editing screen", !!(await app.waitFor(".edit-view .canvas", 15_000)));
    t("the selected photograph is on the canvas", (await until(() => app.exec(
      `const f = document.querySelector('.edit-view .strip [aria-selected="true"]'); return f ? f.dataset.pairKey : undefined;`))) !== undefined);
    t("its picture is painted", (await canvasPainted(app)) > 0);
    t("the panel offers the tone sliders", !!(await app.waitFor('.edit-panel input[type="range"][aria-label="Exposure"]')));
    const names = await unnamed(app, ".edit-view");
    t("every control of the screen has a name", names.length === 0, names);
    await app.screenshot("edit-view");
    // Fitted, the full-quality picture comes at the view's size; 1:1 brings the whole 1800-px frame, Fit the smaller one back.
    const picture = (test) => until(() => app.exec(`const i = document.querySelector(".edit-view .canvas img.edited");
      return i && i.complete && /photo:\\/\\/render\\//.test(i.src) && (${test})(i.naturalWidth) ? i.naturalWidth : undefined;`), 60_000, 100);
    const fitted = await picture("(w) => w < 1800");
    t("fitted, the render is no wider than the view asks", fitted !== undefined
      && fitted <= Math.ceil((await app.exec(`return document.querySelector(".edit-view .canvas").clientWidth * devicePixelRatio;`)) / 256) * 256, fitted);
    await app.click(await byText(app, ".edit-view .compare button", "100%"));
    t("100% shows the whole frame", (await picture("(w) => w === 1800")) === 1800);
    t("at one screen pixel per photo pixel", (await until(() => app.exec(`const i = document.querySelector(".edit-view .canvas img.edited");
      return Math.abs(i.getBoundingClientRect().width - 1800) < 2 || undefined;`), 10_000)) === true);
    await app.screenshot("edit-one-to-one");
    await app.click(await byText(app, ".edit-view .compare button", "Fit"));
    t("Fit goes back to the view's size", (await picture("(w) => w < 1800")) !== undefined);
  }],

  ["exposure drag, undo", { shared: shoot }, async (app, t) => {
    await app.waitFor('.edit-panel input[type="range"][aria-label="Exposure"]');
    const photo = await until(async () => {
      const r = await app.call("list_photos");
      return r.ok?.length ? r.ok : undefined;
    });
    const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
    const editing = photo.find((p) => p.pair_key === name).id;
    t("the photograph starts without an edit", (await storedEdit(app, editing)) === null);
    // Find the slider afresh each try: the panel may redraw under load.
    const box = await until(() => app.exec(`const el = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]');
      if (!el) return undefined; el.scrollIntoView({ block: "center" }); const r = el.getBoundingClientRect();
      return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width } : undefined;`));
    const step = (dx) => ({ type: "pointerMove", duration: 16, origin: "viewport", x: Math.round(box.x + dx), y: Math.round(box.y) });
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(box.x), y: Math.round(box.y) },
      { type: "pointerDown", button: 0 },
      ...[4, 8, 12, 16, 20, 24].map((k) => step((k / 100) * box.w)),
      { type: "pause", duration: 250 },
      ...[28, 32, 36].map((k) => step((k / 100) * box.w)),
      { type: "pointerUp", button: 0 },
    ] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const shown = await app.exec(`return document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]').value;`);
    const stored = await until(async () => {
      const e = await storedEdit(app, editing);
      return e && Math.abs(e.params.ev - Number(shown)) < 1e-9 ? e : undefined;
    }, 20_000, 100);
    t("the drag ends stored as the slider shows it", !!stored && stored.params.ev > 0.5, { shown, stored: stored?.params?.ev });
    t("the stored edit is the photographer's", stored?.source === "user");
    await app.screenshot("edit-exposure-drag");
    await app.press(Key.Control, "z");
    const undone = await until(async () => ((await storedEdit(app, editing)) === null ? true : undefined), 20_000, 100);
    t("one Ctrl+Z takes the whole drag back: the drag was one undo step", undone === true);
    const back = await until(() => app.exec(`const v = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]').value;
      return Number(v) === 0 ? true : undefined;`), 15_000);
    t("the slider shows the stored edit again", back === true);
  }],

  ["the picture follows Exposure while it moves", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const editing = await editingId(app);
    const box = await until(() => app.exec(`const el = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]');
      if (!el) return undefined; el.scrollIntoView({ block: "center" }); const r = el.getBoundingClientRect();
      return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width } : undefined;`));
    // Every picture the canvas loads, and when the pointer went down and up.
    await app.exec(`const w = window.__follow = { loads: [], down: 0, up: 0 };
      document.addEventListener("pointerdown", () => { w.down = performance.now(); }, true);
      document.addEventListener("pointerup", () => { w.up = performance.now(); }, true);
      document.addEventListener("load", (e) => { const i = e.target;
        if (i instanceof HTMLImageElement && i.classList.contains("edited")) w.loads.push({ at: performance.now(), src: i.getAttribute("src") }); }, true);`);
    // A second of movement leftwards and back, never still.
    const moves = Array.from({ length: 60 }, (_, k) => ({ type: "pointerMove", duration: 16, origin: "viewport",
      x: Math.round(box.x - 0.25 * box.w * Math.sin((Math.PI * (k + 1)) / 60)), y: Math.round(box.y) }));
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(box.x), y: Math.round(box.y) },
      { type: "pointerDown", button: 0 }, ...moves.slice(0, 45), { type: "pointerUp", button: 0 }] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const final = Number(await app.exec(`return document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]').value;`));
    const stored = await until(async () => {
      const e = await storedEdit(app, editing);
      return e && Math.abs(e.params.ev - final) < 1e-6 ? e : undefined;
    }, 20_000, 100);
    t("let go, the slider's value is stored", !!stored && final < 0, { final, stored: stored?.params.ev });
    const settled = await until(() => app.exec(`const i = document.querySelector(".edit-view .canvas img.edited");
      return i.complete && !/[?&]edit=/.test(i.getAttribute("src")) ? true : undefined;`), 20_000, 100);
    t("then the canvas shows the stored edit's pictures again", settled === true);
    const w = await app.exec("return window.__follow;");
    const evOf = (src) => {
      const text = new URL(src.replace(/^photo:/, "http:")).searchParams.get("edit");
      return text === null ? null : JSON.parse(text).ev;
    };
    const live = w.loads.filter((l) => evOf(l.src) !== null);
    t("pictures of the working edit reach the canvas while the pointer is down", live.some((l) => l.at > w.down && l.at < w.up && evOf(l.src) < 0),
      live.map((l) => [Math.round(l.at - w.down), evOf(l.src)]));
    t("the last of them shows the value let go", live.length > 0 && Math.abs(evOf(live.at(-1).src) - final) < 1e-9, { last: live.at(-1)?.src, final });
    await app.screenshot("edit-exposure-followed");
    await app.press(Key.Control, "z");
    t("one Ctrl+Z takes the whole drag back", (await until(async () => {
      const e = await storedEdit(app, editing);
      return e === null || Math.abs(e.params.ev) < 1e-9 ? true : undefined;
    }, 20_000, 100)) === true);
  }],

  ["People: a skin dial from the keyboard", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const editing = await editingId(app);
    const fold = await byText(app, ".edit-panel .fold", "People");
    await app.exec(`arguments[0].scrollIntoView({ block: "start" });`, ref(fold));
    await app.click(fold);
    // Without models there is no face finder: the group says so, or waits for the analysis.
    const note = await until(() => app.exec(`const n = [...document.querySelectorAll(".edit-panel .note")].find((p) => /face/i.test(p.textContent));
      return n && !/^Looking/.test(n.textContent) ? n.textContent : undefined;`), 20_000);
    t("the group tells what it knows of the faces", /face finder is not installed|once this photograph has been analysed|found/.test(note ?? ""), note);
    t("All skin is the mode", !!(await app.find('.edit-panel [aria-label="What the people dials work on"] button[aria-pressed="true"]')));
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Skin softening"]').focus();`);
    for (let i = 0; i < 20; i++) await app.press(Key.ArrowRight);
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Light"]').focus();`);
    for (let i = 0; i < 5; i++) await app.press(Key.ArrowLeft);
    const stored = await until(async () => {
      const p = (await storedEdit(app, editing))?.params.portrait;
      return p && p.skin_smooth === 20 && p.skin_light === -5 ? p : undefined;
    }, 20_000, 100);
    t("the skin dials are stored in the portrait record", !!stored, (await storedEdit(app, editing))?.params.portrait);
    const summary = await app.exec(`return arguments[0].querySelector(".summary").textContent;`, ref(await byText(app, ".edit-panel .fold", "People")));
    t("the group's summary names them", summary === "smooth 20 · light -5", summary);
    await app.exec(`arguments[0].scrollIntoView({ block: "start" });`, ref(await byText(app, ".edit-panel .fold", "People")));
    await app.screenshot("edit-people");
    await app.click(await byText(app, ".edit-panel .fold", "People"));
  }],

  ["Retouch: spots painted, moved and deleted on the canvas", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const editing = await editingId(app);
    const fold = await byText(app, ".edit-panel .fold", "Retouch");
    await app.exec(`arguments[0].scrollIntoView({ block: "start" });`, ref(fold));
    await app.click(fold);
    await app.click(await byText(app, '.edit-panel [aria-label="Retouch tool"] button', "Remove"));
    t("Remove arms the retouch brush", !!(await app.waitFor(".edit-view .canvas.painting", 10_000)));
    const box = await app.exec(`const r = document.querySelector(".edit-view .stage img.edited").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`);
    const to = (fx, fy, duration = 16) => ({ type: "pointerMove", duration, origin: "viewport", x: Math.round(box.x + box.w * fx), y: Math.round(box.y + box.h * fy) });
    const draw = (path) => app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      to(path[0][0], path[0][1], 0), { type: "pointerDown", button: 0 }, ...path.slice(1).map(([x, y]) => to(x, y)), { type: "pointerUp", button: 0 }] }] })
      .then(() => app.wd("DELETE", "/actions").catch(() => {}));
    const spots = async (n) => until(async () => {
      const r = (await storedEdit(app, editing))?.params.retouch;
      return r && r.length === n ? r : undefined;
    }, 20_000, 100);

    // A remove stroke along the horizon.
    await draw([[0.7, 0.55], [0.72, 0.55], [0.74, 0.55], [0.75, 0.55]]);
    const s1 = (await spots(1))?.[0];
    t("the stroke is stored as a remove spot with the brush's size", s1?.kind === "remove" && s1.id === 1 && Math.abs(s1.radius - 0.02) < 1e-6
      && s1.off === false && s1.points.length >= 4 && s1.source[0] === 0 && s1.source[1] === 0, s1);
    t("its points are where it was drawn, in fractions of the frame", !!s1 && Math.hypot(s1.points[0][0] - 0.7, s1.points[0][1] - 0.55) < 0.01
      && Math.hypot(s1.points.at(-1)[0] - 0.75, s1.points.at(-1)[1] - 0.55) < 0.01, s1?.points);
    t("the spot is listed", (await until(() => app.exec(`return document.querySelector(".edit-panel .spots .spot")?.textContent || undefined;`))) === "1. Remove");

    // Clone: the first click sets the source on the red patch (30-55 % across, 65-87 % down), a dab in the sky copies it.
    await app.click(await byText(app, '.edit-panel [aria-label="Retouch tool"] button', "Clone"));
    await draw([[0.42, 0.76]]);
    t("a first click with Clone sets the source mark", !!(await app.waitFor('.edit-view button[aria-label="Heal and clone source"]', 10_000)));
    await draw([[0.8, 0.2]]);
    const s2 = (await spots(2))?.[1];
    t("the clone spot's source is the vector to the source point", s2?.kind === "clone" && s2.id === 2
      && Math.abs(s2.source[0] - (0.42 - s2.points[0][0])) < 0.005 && Math.abs(s2.source[1] - (0.76 - s2.points[0][1])) < 0.005, s2);
    // A small preview of the edit on show, read as the page's sampler reads pictures.
    const redAt = async (x, y) => {
      await app.exec(`const [x, y] = arguments; window.__red = undefined; const img = new Image(); img.crossOrigin = "anonymous";
        img.onload = () => { try { const c = document.createElement("canvas"); c.width = 120; c.height = 80; const g = c.getContext("2d");
          g.drawImage(img, 0, 0, 120, 80); const [r, gr, b] = g.getImageData(Math.round(120 * x), Math.round(80 * y), 1, 1).data;
          window.__red = r > 150 && gr < 90 && b < 90; } catch (e) { window.__red = String(e); } };
        img.onerror = () => { window.__red = "no picture"; };
        const u = new URL(document.querySelector(".edit-view .stage img.edited").src); const lib = u.searchParams.get("lib");
        img.src = "photo://preview" + u.pathname + "?v=" + u.searchParams.get("v") + "&px=480" + (lib ? "&lib=" + encodeURIComponent(lib) : "");`, x, y);
      return until(() => app.exec(`return window.__red;`), 10_000, 50);
    };
    const cloned = await until(async () => ((await redAt(0.8, 0.2)) === true ? true : undefined), 30_000, 250);
    t("the edit's picture has the red patch copied into the sky", cloned === true, await redAt(0.8, 0.2));
    await app.waitGone(".edit-view .tag.status", 20_000);
    await app.waitGone(".edit-view svg.ink", 8_000);
    await app.screenshot("edit-retouch");

    // The clone spot picked from the list, dragged on the canvas, then deleted with the Delete key.
    await app.click(await byText(app, ".edit-panel .spots .spot", "2. Clone"));
    t("the picked spot is outlined on the photograph", !!(await app.waitFor(".edit-view svg.ink circle", 10_000)));
    await draw([[0.8, 0.2], [0.72, 0.17], [0.64, 0.15]]);
    const moved = await until(async () => {
      const s = (await storedEdit(app, editing))?.params.retouch?.find((x) => x.id === 2);
      return s && Math.abs(s.points[0][0] - 0.64) < 0.01 ? s : undefined;
    }, 20_000, 100);
    t("dragging the picked spot moves it, nothing else added", !!moved && Math.abs(moved.points[0][1] - 0.15) < 0.01
      && (await storedEdit(app, editing)).params.retouch.length === 2, moved ?? (await storedEdit(app, editing))?.params.retouch);
    await app.waitGone(".edit-view .tag.status", 20_000);
    await app.screenshot("edit-retouch-moved");
    await app.press(Key.Delete);
    const left = await spots(1);
    t("Delete takes the picked spot out", left?.[0]?.id === 1, left);
    const asked = !!(await app.find(".modal, [role='dialog']"));
    t("and does not offer to remove the photograph", !asked);
    if (asked) await app.press(Key.Escape);
    // The photograph as it was for the flows that follow: every spot cleared.
    await app.click(await byText(app, ".edit-panel button", "Clear all spots"));
    t("Clear all spots empties the list", !!(await spots(0)));
    await app.click(await byText(app, ".edit-panel .fold", "Retouch"));
    t("folding the group puts the brush down", (await app.waitGone(".edit-view .canvas.painting", 10_000)) === true);
  }],

  ["a band's hue picked from the red patch", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
    const editing = (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
    const fold = await byText(app, ".edit-panel .fold", "Colour");
    await app.exec(`arguments[0].scrollIntoView({ block: "center" });`, ref(fold));
    await app.click(fold);
    // Two bands: reds, then oranges at 30°, whose colour is then taken from the red patch.
    for (let i = 1; i <= 2; i++) {
      await app.click(await byText(app, ".edit-panel .choices button", "Add colour band"));
      await until(() => app.exec(`return document.querySelectorAll(".edit-panel .band").length >= arguments[0] || undefined;`, i));
    }
    const pickButton = () => app.exec(`const b = document.querySelectorAll(".edit-panel .band")[1];
      return b ? b.querySelector('button[aria-label="Take colour from the photograph"]') : null;`).then(found);
    await app.exec(`arguments[0].scrollIntoView({ block: "center" });`, ref(await until(pickButton)));
    await app.click(await pickButton());
    // The red patch spans 30-55 % across and 65-87 % down the frame.
    const at = await app.exec(`const r = document.querySelector(".edit-view .stage img.edited").getBoundingClientRect();
      return { x: Math.round(r.left + r.width * 0.42), y: Math.round(r.top + r.height * 0.76) };`);
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 20, origin: "viewport", x: at.x, y: at.y }, { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const band = await until(async () => {
      const e = await storedEdit(app, editing);
      const b = e?.params.colors?.[1];
      return b && b.hue !== 30 ? b : undefined;
    }, 20_000, 100);
    const hue = band?.hue;
    t("the second band takes the red patch's hue", hue !== undefined && (hue <= 15 || hue >= 345), band ?? await app.text(".error-bar").catch(() => ""));
    await app.screenshot("edit-colour-band");
  }],

  ["Elements: moving Air finds the sky", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
    const editing = (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
    t("the panel offers the one-photo export", !!(await byText(app, ".edit-panel button", "Export this photo (.jpg)")));
    const fold = await byText(app, ".edit-panel .fold", "Elements");
    await app.exec(`arguments[0].scrollIntoView({ block: "start" });`, ref(fold));
    await app.click(fold);
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Air"]').focus();`);
    for (let i = 0; i < 12; i++) await app.press(Key.ArrowLeft);
    const stored = await until(async () => {
      const e = await storedEdit(app, editing);
      return e && e.params.elements.air === -12 ? e : undefined;
    }, 20_000, 100);
    t("the Air dial is stored", !!stored, (await storedEdit(app, editing))?.params.elements);
    const seg = await until(async () => {
      const r = await app.call("photo_segmentation", { photoId: editing });
      return r.ok?.analysed ? r.ok : undefined;
    }, 90_000, 300);
    t("moving it had the photograph analysed, without models for the sky alone", seg?.map_engine === "sky_only"
      && seg.presets.some((p) => p.id === "sky"), seg ?? await app.text(".error-bar").catch(() => ""));
    const water = await until(() => app.exec(`const w = document.querySelector('.edit-panel input[type="range"][aria-label="Water"]');
      return w && w.disabled ? w.closest(".slider").title : undefined;`), 20_000);
    t("then Water is switched off, pointing at the models", /needs the AI models/.test(water ?? ""), water);
    t("and Air stays usable", await app.exec(`return !document.querySelector('.edit-panel input[type="range"][aria-label="Air"]').disabled;`));
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Air"]').scrollIntoView({ block: "center" });`);
    await app.screenshot("edit-elements");
  }],

  ["a new mask, two strokes and a lasso, a layer over it", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
    const editing = (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Masks"));
    // The tab says "Looking…" until it knows what detection found.
    await app.click(await until(() => byText(app, ".selections button", "+ new mask"), 20_000));
    t("a new mask is made and armed", !!(await app.waitFor('.selections .mask button[aria-pressed="true"]', 15_000)));
    const box = await app.exec(`const r = document.querySelector(".edit-view .stage img.edited").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`);
    const to = (fx, fy, duration = 16) => ({ type: "pointerMove", duration, origin: "viewport", x: Math.round(box.x + box.w * fx), y: Math.round(box.y + box.h * fy) });
    const line = (a, b, n = 8) => Array.from({ length: n }, (_, i) => to(a[0] + ((b[0] - a[0]) * (i + 1)) / n, a[1] + ((b[1] - a[1]) * (i + 1)) / n));
    const draw = (path) => app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      to(path[0][0], path[0][1], 0), { type: "pointerDown", button: 0 },
      ...path.slice(1).flatMap((p, i) => line(path[i], p)), { type: "pointerUp", button: 0 }] }] }).then(() => app.wd("DELETE", "/actions").catch(() => {}));
    await draw([[0.2, 0.2], [0.4, 0.25]]);
    await draw([[0.6, 0.3], [0.8, 0.35]]);
    await app.click(await byText(app, '.selections [role="radio"]', "lasso"));
    await draw([[0.1, 0.6], [0.3, 0.6], [0.3, 0.8], [0.1, 0.8]]);
    const mask = await until(async () => {
      const m = (await storedEdit(app, editing))?.params.painted?.[0];
      return m && m.strokes.length === 2 && m.lassos.length === 1 ? m : undefined;
    }, 20_000, 100);
    t("two strokes and a lasso are stored in the new mask", !!mask, (await storedEdit(app, editing))?.params.painted);
    const all = mask ? [...mask.strokes, ...mask.lassos].flatMap((x) => x.points) : [];
    t("their points are fractions of the frame", all.length > 10 && all.every(([x, y]) => x >= 0 && x <= 1 && y >= 0 && y <= 1));
    const first = mask?.strokes[0].points[0] ?? [0, 0];
    const last = mask?.lassos[0].points.at(-1) ?? [0, 0];
    t("where they were drawn", Math.hypot(first[0] - 0.2, first[1] - 0.2) < 0.02 && Math.hypot(last[0] - 0.1, last[1] - 0.8) < 0.02, { first, last });
    await app.screenshot("edit-masks");
    await app.click('.selections .mask button[aria-pressed="true"]');

    // A layer over the mask, brightened from the keyboard: a new mask is in the selection already.
    t("the new mask is ticked for the selection", await app.exec(`return document.querySelector('.selections .mask input[type="checkbox"]').checked;`));
    await app.click(await byText(app, ".selections button", "Make a layer from this selection"));
    const layer = await until(async () => (await storedEdit(app, editing))?.params.layers?.[0], 20_000, 100);
    t("a layer is made over the mask", layer?.mask_ids?.length === 1 && layer.mask_ids[0] === mask?.id && layer.enabled === true, layer);
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Edit"));
    const title = await until(() => app.exec(`const h = document.querySelector(".edit-panel h2"); return h && h.textContent !== "Edit key image" && h.textContent !== "Edit image" ? h.textContent : undefined;`));
    t("the panel adjusts the layer", title === layer?.name, title);
    const before = (await storedEdit(app, editing)).params.ev;
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]').focus();`);
    for (let i = 0; i < 6; i++) await app.press(Key.ArrowRight);
    const lit = await until(async () => {
      const e = (await storedEdit(app, editing))?.params;
      return e && e.layers[0].params.ev > 0.3 - 1e-9 ? e : undefined;
    }, 20_000, 100);
    t("Exposure brightens the layer and leaves the photograph's own", !!lit && Math.abs(lit.layers[0].params.ev - 0.3) < 1e-9 && lit.ev === before,
      lit ? { layer: lit.layers[0].params.ev, ev: lit.ev } : null);
    await app.screenshot("edit-layer");
    await app.click(await byText(app, '.edit-panel [aria-label="What the dials adjust"] button', "Whole image"));
    await app.waitFor(".edit-panel .btn[aria-label='Copy the edit']");
  }],

  ["Detect objects, the Sky preset, a layer made and brightened", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const selected = () => app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]')?.dataset.pairKey ?? null;`);
    const first = await selected();
    // The other photograph: never analysed, so detection starts from nothing.
    const other = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="false"]');`).then(found);
    if (other) await app.click(other);
    else await app.press("s");
    const name = await until(async () => {
      const n = await selected();
      return n && n !== first ? n : undefined;
    }, 15_000);
    t("the other photograph is on the canvas", !!name, { first, name });
    const editing = (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
    await canvasPainted(app);
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Masks"));
    const detect = await until(() => byText(app, ".selections button", "Detect objects"), 20_000);
    t("the Masks tab offers Detect objects for a photograph never analysed", !!detect);
    await app.click(detect);
    const skyButton = '.selections .presets button[title^="Sky:"]';
    const sky = await app.waitFor(skyButton, 90_000);
    t("detection without models finds the sky and offers its selection", !!sky, await app.text(".error-bar").catch(() => ""));
    const title = await app.exec(`return document.querySelector(arguments[0]).title;`, skyButton);
    t("the Sky selection says how much of the frame it covers", /^Sky: 1 region in this photograph, covering \d+(\.\d)?% of the frame$/.test(title), title);
    const unnamedHere = await unnamed(app, ".selections");
    t("every control of the Masks tab has a name", unnamedHere.length === 0, unnamedHere);
    await app.click(skyButton);
    // Found by its text now: the page's tooltip takes the title of a hovered button.
    const pressed = await until(async () => (await byText(app, ".selections .presets button", "Sky")
      .then((b) => b && app.exec(`return arguments[0].getAttribute("aria-pressed");`, ref(b)))) === "true" || undefined, 15_000);
    t("the Sky selection is on", pressed === true, await app.exec(`return document.querySelector(".selections .presets")?.outerHTML ?? "no presets";`));
    const tint = await until(() => app.exec(`const img = document.querySelector(".edit-view .stage img.overlay");
      return img && img.complete && img.naturalWidth > 0 ? img.getAttribute("src") : undefined;`), 30_000);
    t("the canvas tints the sky", /^photo:\/\/mask\/\d+\?classes=2&painted=&/.test(tint ?? ""), tint);
    await app.click(await byText(app, ".selections button", "Make a layer from this selection"));
    const layer = await until(async () => (await storedEdit(app, editing))?.params.layers?.[0], 20_000, 100);
    t("a layer is made of the sky", layer?.name === "sky" && layer.class_ids?.length === 1 && layer.class_ids[0] === 2 && layer.mask_ids?.length === 0, layer);
    await until(() => app.exec(`const img = document.querySelector(".edit-view .stage img.overlay");
      return img && /layer=/.test(img.getAttribute("src")) && img.complete ? true : undefined;`), 30_000);
    await app.screenshot("edit-sky-layer");

    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Edit"));
    const heading = await until(() => app.exec(`const h = document.querySelector(".edit-panel h2"); return h && h.textContent === "sky" ? h.textContent : undefined;`));
    t("the panel adjusts the sky layer", heading === "sky", heading);
    await app.exec(`document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]').focus();`);
    for (let i = 0; i < 6; i++) await app.press(Key.ArrowRight);
    const lit = await until(async () => {
      const e = (await storedEdit(app, editing))?.params;
      return e && e.layers[0].params.ev > 0.3 - 1e-9 ? e : undefined;
    }, 20_000, 100);
    t("Exposure brightens the sky layer alone", !!lit && Math.abs(lit.layers[0].params.ev - 0.3) < 1e-9 && lit.ev === 0,
      lit ? { layer: lit.layers[0].params.ev, ev: lit.ev } : null);
    await canvasPainted(app);
    await app.screenshot("edit-sky-brightened");
    await app.click(await byText(app, '.edit-panel [aria-label="What the dials adjust"] button', "Whole image"));
    await app.waitFor(".edit-panel .btn[aria-label='Copy the edit']");

    // A painted mask picks the sky region with the select tool, and takes a gradient.
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Masks"));
    await app.click(await until(() => byText(app, ".selections button", "+ new mask"), 20_000));
    await app.waitFor('.selections .mask button[aria-pressed="true"]', 15_000);
    await app.click(await byText(app, '.selections [role="radio"]', "select"));
    const box = await app.exec(`const r = document.querySelector(".edit-view .stage img.edited").getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`);
    const to = (fx, fy, duration = 16) => ({ type: "pointerMove", duration, origin: "viewport", x: Math.round(box.x + box.w * fx), y: Math.round(box.y + box.h * fy) });
    const act = (moves) => app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: moves }] })
      .then(() => app.wd("DELETE", "/actions").catch(() => {}));
    const masked = async (test) => until(async () => {
      const m = (await storedEdit(app, editing))?.params.painted?.at(-1);
      return m && test(m) ? m : undefined;
    }, 20_000, 100);
    await act([to(0.5, 0.12, 0), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]);
    const picked = await masked((m) => m.regions.length === 1);
    t("a click on the sky with the select tool takes the sky region", picked?.regions[0].class_id === 2 && picked.regions[0].erase === false
      && Math.abs(picked.regions[0].seed[0] - 0.5) < 0.02, picked?.regions);
    await act([to(0.15, 0.9, 0), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]);
    const miss = await until(() => app.exec(`return document.querySelector(".error-bar")?.textContent ?? undefined;`), 15_000);
    t("a click on the grass, where the sky pass found nothing, says so", /Nothing detected there - run Detect objects/.test(miss ?? ""), miss);
    for (const close of await app.findAll('.error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
    await app.click(await byText(app, '.selections [role="radio"]', "gradient"));
    await act([to(0.5, 0.1, 0), { type: "pointerDown", button: 0 }, to(0.5, 0.3), to(0.5, 0.5), { type: "pointerUp", button: 0 }]);
    const faded = await masked((m) => m.gradients.length === 1);
    const g = faded?.gradients[0];
    t("a drag with the gradient tool stores where it started and stopped", !!g && Math.hypot(g.from[0] - 0.5, g.from[1] - 0.1) < 0.02
      && Math.hypot(g.to[0] - 0.5, g.to[1] - 0.5) < 0.02 && g.erase === false, faded?.gradients);
    await app.screenshot("edit-mask-region-gradient");
    await app.press(Key.Escape);
    await app.waitGone('.selections .mask button[aria-pressed="true"]', 10_000);

    // Back to the first photograph and the Edit tab for the flows that follow.
    await app.click(await byText(app, '.edit-view .tabs [role="tab"]', "Edit"));
    const back = await app.exec(`return [...document.querySelectorAll('.edit-view .strip [role="option"]')].find((f) => f.dataset.pairKey === arguments[0]) ?? null;`, first).then(found);
    if (back) await app.click(back);
    else await app.press("w");
    await until(async () => ((await selected()) === first ? true : undefined), 15_000);
  }],

  ["original and split view", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\\" }] }] });
    const tag = await until(() => app.exec(`const t = document.querySelector(".edit-view .original-tag");
      const img = document.querySelector(".edit-view img.original"); return t && img ? t.textContent : undefined;`), 10_000);
    t("holding Backslash shows the original with its tag", tag === "original · camera", tag);
    await app.screenshot("edit-original-held");
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyUp", value: "\\" }] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    t("letting go shows the edit again", (await app.waitGone(".edit-view img.original", 10_000)) === true);

    await app.click(await byText(app, ".edit-view .compare button", "Split view"));
    const divider = await until(() => app.exec(`const d = document.querySelector(".edit-view .divider");
      if (!d) return undefined; const r = d.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`));
    const canvas = await app.exec(`const r = document.querySelector(".edit-view .canvas").getBoundingClientRect(); return { left: r.left, width: r.width };`);
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(divider.x), y: Math.round(divider.y) },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", duration: 50, origin: "viewport", x: Math.round(divider.x - canvas.width * 0.2), y: Math.round(divider.y) },
      { type: "pointerUp", button: 0 },
    ] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const moved = await until(() => app.exec(`const d = document.querySelector(".edit-view .divider"); const c = document.querySelector(".edit-view .canvas");
      const f = (d.getBoundingClientRect().left - c.getBoundingClientRect().left) / c.getBoundingClientRect().width;
      return Math.abs(f - 0.3) < 0.03 ? f : undefined;`), 10_000);
    t("the divider follows the drag", moved !== undefined);
    t("the original shows left of the divider", !!(await app.find(".edit-view img.original")));
    await app.screenshot("edit-split");
  }],

  ["crop, turn and level", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const name = await app.exec(`return document.querySelector('.edit-view .strip [aria-selected="true"]').dataset.pairKey;`);
    const editing = (await app.call("list_photos")).ok.find((p) => p.pair_key === name).id;
    await app.click(await byText(app, ".edit-panel button", "Crop/rotate"));
    t("the crop tool opens over the canvas", !!(await app.waitFor('.crop-tool [role="group"][aria-label="Crop controls"] button', 15_000)));
    await app.click(await byText(app, ".crop-tool .controls button", "3:2"));
    const aspect = () => app.exec(`const r = document.querySelector(".crop-tool .rect").getBoundingClientRect(); return r.width / r.height;`);
    t("the rectangle takes the 3:2 ratio", Math.abs((await aspect()) - 1.5) < 0.02, await aspect());
    // Exposure moves 5 ms after the turn, while the turn is being stored:
    // neither write may undo the other.
    await app.exec(`document.querySelector('.crop-tool button[aria-label="Rotate 90° clockwise"]').click();
      setTimeout(() => { const el = document.querySelector('.edit-panel input[type="range"][aria-label="Exposure"]');
        el.value = "0.4"; el.dispatchEvent(new Event("input", { bubbles: true })); }, 5);`);
    const turned = await until(async () => {
      const e = await storedEdit(app, editing);
      return e && e.params.rotate90 === 1 && e.params.ev === 0.4 ? e : undefined;
    }, 20_000, 100);
    t("a clockwise turn is stored at once, the crop cleared", !!turned && turned.params.crop === null, (await storedEdit(app, editing))?.params);
    t("an Exposure change made while the turn was stored is kept with it", turned?.params.ev === 0.4);
    await app.click(await byText(app, ".crop-tool .controls button", "Level"));
    const area = await app.exec(`const r = document.querySelector(".crop-tool .rect").getBoundingClientRect();
      return { x: r.left + r.width * 0.2, y: r.top + r.height * 0.3, w: r.width };`);
    const click = (x, y) => [{ type: "pointerMove", duration: 30, origin: "viewport", x: Math.round(x), y: Math.round(y) },
      { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    // A line rising 10 pixels over 300: 1.9° off level.
    await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      ...click(area.x, area.y), ...click(area.x + 300, area.y - 10)] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
    const angle = await until(() => app.exec(`const v = document.querySelector('.crop-tool input[aria-label="Angle"]').value;
      return Number(v) !== 0 ? Number(v) : undefined;`), 10_000);
    t("levelling on a line 1.9° off sets the angle", Math.abs(angle - 1.9) < 1e-9, angle);
    // The picture under the crop is asked for anew after each stored change.
    await until(() => app.exec(`const i = document.querySelector(".crop-tool img.work");
      return i && i.complete && i.naturalWidth > 0 ? true : undefined;`), 20_000);
    await app.screenshot("edit-crop");
    await app.click(await byText(app, ".crop-tool .controls button", "Apply crop"));
    const applied = await until(async () => {
      const e = await storedEdit(app, editing);
      return e?.params.crop ? e : undefined;
    }, 20_000, 100);
    const c = applied?.params.crop;
    t("Apply crop stores the straightened rectangle, inside the turned frame", !!c && Math.abs(c.angle_deg - 1.9) < 1e-6 && c.x >= 0 && c.y >= 0
      && c.x + c.w <= 1 + 1e-9 && c.y + c.h <= 1 + 1e-9 && applied.params.rotate90 === 1, applied?.params);
    t("the crop tool closes", (await app.waitGone(".crop-tool", 10_000)) === true);
  }],

  ["split view and the held original after the crop and the turn", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const editing = await editingId(app);
    const e = (await storedEdit(app, editing))?.params;
    t("the photograph is cropped and turned", !!e?.crop && e.rotate90 === 1, e);
    const split = await byText(app, ".edit-view .compare button", "Split view");
    if ((await app.exec(`return arguments[0].getAttribute("aria-pressed");`, ref(split))) !== "true") await app.click(split);
    // Where the red patch lies in each half's picture, as fractions of that
    // picture: framed alike, the two agree.
    const patches = () => app.execAsync(`const done = arguments[0];
      const box = async (img) => {
        if (!img || !img.complete || !img.naturalWidth) return null;
        const bitmap = await createImageBitmap(await (await fetch(img.getAttribute("src"))).blob());
        const c = document.createElement("canvas"); c.width = bitmap.width; c.height = bitmap.height;
        const g = c.getContext("2d"); g.drawImage(bitmap, 0, 0);
        const px = g.getImageData(0, 0, c.width, c.height).data;
        let x0 = 1, y0 = 1, x1 = 0, y1 = 0, n = 0;
        for (let y = 0; y < c.height; y += 2) for (let x = 0; x < c.width; x += 2) {
          const i = (y * c.width + x) * 4;
          if (px[i] > 150 && px[i] - px[i + 1] > 80 && px[i] - px[i + 2] > 80) {
            n++; x0 = Math.min(x0, x / c.width); x1 = Math.max(x1, x / c.width); y0 = Math.min(y0, y / c.height); y1 = Math.max(y1, y / c.height);
          }
        }
        return n > 50 ? [x0, y0, x1, y1] : null;
      };
      const v = document.querySelector(".edit-view");
      Promise.all([box(v.querySelector("img.original")), box(v.querySelector("img.edited"))]).then(done, () => done(null));`);
    const both = await until(async () => {
      const p = await patches();
      return p && p[0] && p[1] ? p : undefined;
    }, 30_000, 300);
    const off = both ? Math.max(...both[0].map((v, i) => Math.abs(v - both[1][i]))) : NaN;
    t("the red patch is in both halves", !!both, both);
    t("and in the same place of each, so the halves line up across the divider", off < 0.02, { off, both });
    // The divider dragged through the middle of the patch, for the picture kept.
    if (both) {
      const at = await app.exec(`const d = document.querySelector(".edit-view .divider").getBoundingClientRect();
        const i = document.querySelector(".edit-view img.edited").getBoundingClientRect();
        return { x: d.left + d.width / 2, y: d.top + d.height / 2, to: i.left + i.width * arguments[0] };`, (both[1][0] + both[1][2]) / 2);
      await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(at.x), y: Math.round(at.y) },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", duration: 50, origin: "viewport", x: Math.round(at.to), y: Math.round(at.y) },
        { type: "pointerUp", button: 0 },
      ] }] });
      await app.wd("DELETE", "/actions").catch(() => {});
    }
    await app.screenshot("edit-split-after-crop");
    // Held, the original fills the edited picture's box with the same framing.
    await app.click(split);
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\\" }] }] });
    const held = await until(async () => {
      const p = await patches();
      return p && p[0] && p[1] ? p : undefined;
    }, 30_000, 300);
    const same = await app.exec(`const a = document.querySelector(".edit-view img.original").getBoundingClientRect();
      const b = document.querySelector(".edit-view img.edited").getBoundingClientRect();
      return Math.max(Math.abs(a.left - b.left), Math.abs(a.top - b.top), Math.abs(a.width - b.width), Math.abs(a.height - b.height));`);
    t("the held original covers the edited picture exactly, framed as it is", same < 1 && !!held
      && Math.max(...held[0].map((v, i) => Math.abs(v - held[1][i]))) < 0.02, { same, held });
    await app.screenshot("edit-original-held-after-crop");
    await app.wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyUp", value: "\\" }] }] });
    await app.wd("DELETE", "/actions").catch(() => {});
  }],

  ["tone curve: one press and drag moves one point", { shared: shoot }, async (app, t) => {
    await canvasPainted(app);
    const editing = await editingId(app);
    const curves = async () => {
      const p = (await storedEdit(app, editing))?.params;
      return { rgb: p?.curve ?? [], g: p?.curve_g ?? [] };
    };
    const start = await curves();
    // The curve box on screen, and a curve point's place on it (view units:
    // 220 square, an 8-unit margin, y upward).
    const svgBox = (label) => until(() => app.exec(`const s = document.querySelector('.edit-panel .tone-curve svg[aria-label="' + arguments[0] + '"]');
      if (!s) return undefined; s.scrollIntoView({ block: "center" }); const r = s.getBoundingClientRect();
      return r.width > 0 ? { left: r.left, top: r.top, w: r.width, h: r.height } : undefined;`, label), 15_000);
    const onScreen = (box, [x, y]) => ({ x: box.left + ((8 + x * 204) / 220) * box.w, y: box.top + ((212 - y * 204) / 220) * box.h });
    // Every pointer move records where the curve box is. `rest`: how long
    // the button is held still after the press, before the pointer moves.
    const drag = async (label, from, to, rest = 0) => {
      const box = await svgBox(label);
      await app.exec(`window.__curveTops = []; const s = document.querySelector('.edit-panel .tone-curve svg[aria-label="' + arguments[0] + '"]');
        if (!window.__curveWatch) { window.__curveWatch = true;
          document.addEventListener("pointermove", () => { const c = document.querySelector(".edit-panel .tone-curve svg"); if (c) window.__curveTops.push(c.getBoundingClientRect().top); }, true); }`, label);
      const a = onScreen(box, from), b = onScreen(box, to);
      const moves = [1, 2, 3, 4, 5, 6, 7, 8].map((k) => ({ type: "pointerMove", duration: 20, origin: "viewport",
        x: Math.round(a.x + ((b.x - a.x) * k) / 8), y: Math.round(a.y + ((b.y - a.y) * k) / 8) }));
      await app.wd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", duration: 0, origin: "viewport", x: Math.round(a.x), y: Math.round(a.y) },
        { type: "pointerDown", button: 0 }, ...(rest ? [{ type: "pause", duration: rest }] : []), ...moves,
        { type: "pause", duration: 50 }, { type: "pointerUp", button: 0 }] }] });
      await app.wd("DELETE", "/actions").catch(() => {});
      const tops = await app.exec("return window.__curveTops;");
      return { box, end: { x: Math.round(b.x), y: Math.round(b.y) }, moved: Math.max(...tops.map((y) => Math.abs(y - box.top))) };
    };

    // The curves once the channel's stored list is the one drawn. A drag is
    // saved whenever the pointer rests a moment (and a loaded machine's
    // late events are such rests), so the point may be stored where it was
    // pressed before it is stored where it was let go: the first change
    // stored is not yet the drag's end.
    const storedAsDrawn = (channel) => until(async () => {
      const drawn = await app.exec(`return [...document.querySelectorAll(".edit-panel .tone-curve svg circle.point")]
        .map((c) => [(Number(c.getAttribute("cx")) - 8) / 204, (212 - Number(c.getAttribute("cy"))) / 204]);`);
      const c = await curves();
      return c[channel].length === drawn.length && c[channel].every((p, i) => Math.hypot(p[0] - drawn[i][0], p[1] - drawn[i][1]) < 1e-4)
        ? c : undefined;
    }, 20_000, 100);

    // Held a moment after the press, well past the 120 ms the panel waits
    // before it saves: the new point is stored where it was pressed, then
    // where it was let go.
    const rgb = await drag("RGB curve", [0.5, 0.5], [0.5, 0.728], 300);
    const stored = await storedAsDrawn("rgb");
    const added = stored?.rgb.filter((p) => !start.rgb.some((q) => q[0] === p[0] && q[1] === p[1])) ?? [];
    t("one point is added, where the drag ended", stored?.rgb.length === start.rgb.length + 1 && added.length === 1
      && Math.abs(added[0][0] - 0.5) < 0.02 && Math.abs(added[0][1] - 0.728) < 0.02, stored?.rgb ?? `never as drawn: ${JSON.stringify((await curves()).rgb)}`);
    t("the curve box stays put for the whole drag", rgb.moved < 0.5, rgb.moved);
    // The point is drawn under where the pointer let go.
    const point = await app.exec(`const c = [...document.querySelectorAll(".edit-panel .tone-curve svg circle.point")].map((p) => p.getBoundingClientRect());
      return c.map((r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 }));`);
    t("the point sits under the pointer", point.some((p) => Math.hypot(p.x - rgb.end.x, p.y - rgb.end.y) < 3), { point, end: rgb.end });
    await app.screenshot("edit-curve-drag");

    // The same on the green channel: its one point, the RGB curve left alone.
    await app.click(await byText(app, '.edit-panel .tone-curve [role="tab"]', "G"));
    const green = await drag("G curve", [0.3, 0.3], [0.3, 0.45]);
    const after = await storedAsDrawn("g");
    const g = after?.g.at(-1);
    t("a drag on the green curve moves its one new point", after?.g.length === start.g.length + 1 && !!g
      && Math.abs(g[0] - 0.3) < 0.02 && Math.abs(g[1] - 0.45) < 0.02, after?.g ?? `never as drawn: ${JSON.stringify((await curves()).g)}`);
    t("and leaves the RGB curve as it was", JSON.stringify(after?.rgb) === JSON.stringify(stored?.rgb));
    t("the green curve box stays put too", green.moved < 0.5, green.moved);
    await app.screenshot("edit-curve-green");
  }],

  ["thirds guide across a reload", { shared: shoot }, async (app, t) => {
    await app.click('.edit-view button[aria-haspopup="menu"][aria-label^="Guide:"]');
    await app.click(await byText(app, '.guide-menu [role="menuitemradio"]', "Rule of thirds"));
    const lines = await until(() => app.exec(`const g = document.querySelector(".edit-view .guide-box svg.guides g");
      return g ? g.querySelectorAll("line").length : undefined;`), 10_000);
    t("the thirds are drawn over the photograph", lines === 4, lines);
    await app.screenshot("edit-guides");
    await app.reload();
    await app.waitFor(".area .tile", 30_000);
    await app.click(".area .tile");
    await app.press("e");
    await app.waitFor(".edit-view .canvas", 15_000);
    const label = await until(() => app.exec(`const b = document.querySelector('.edit-view button[aria-label^="Guide:"]');
      return b ? b.getAttribute("aria-label") : undefined;`));
    t("the guide is still the thirds after a reload", label === "Guide: Rule of thirds", label);
    t("and is drawn", (await until(() => app.exec(`return document.querySelectorAll(".edit-view .guide-box svg.guides line").length || undefined;`), 10_000)) === 8);
  }],
]);
