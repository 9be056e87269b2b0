// End-to-end flow of the export view on a shoot the test makes: JPEGs drawn
// in the page, their capture time, camera model and (on one) position set
// with exiftool. Three are chosen in the grid, labelled and graded with the
// keys, then exported from the export view by that label into a folder per
// label, renamed with the token buttons, at 1600 px with the photographer's
// lines, no location and a watermark the test writes; exiftool and vips
// then read every written file. Two cards holding the same file names are
// ingested one after the other and exported under each file's own name.
//   node export.e2e.mjs <quillmere binary> <artifacts folder>
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key, runFlows, until } from "./harness.mjs";
import { install, unnamed } from "./a11y.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node export.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout;
}

// A 2400 × 1600 frame of one colour with a darker band, as a JPEG.
const frame = (app, hue) => app.exec(`const c = document.createElement("canvas"); c.width = 2400; c.height = 1600;
  const g = c.getContext("2d"); g.fillStyle = "hsl(" + arguments[0] + ", 55%, 50%)"; g.fillRect(0, 0, 2400, 1600);
  g.fillStyle = "rgba(0,0,0,.3)"; g.fillRect(0, 600, 2400, 240);
  return c.toDataURL("image/jpeg", 0.9).split(",")[1];`, hue);

// A pure red square, opaque, as the mark.
const mark = (app) => app.exec(`const c = document.createElement("canvas"); c.width = 200; c.height = 200;
  const g = c.getContext("2d"); g.fillStyle = "#ff0000"; g.fillRect(0, 0, 200, 200);
  return c.toDataURL("image/png").split(",")[1];`);

const exifOf = (file) => JSON.parse(run("exiftool", ["-j", "-n", "-G", file]))[0];
// What exiftool warns about when it reads and validates a file, one line
// each. Left out: its note on the Microsoft Photo namespace, which the XMP
// packet writes as Windows does (with the closing slash) and ExifTool reads
// all the same.
const warningsOf = (file) => run("exiftool", ["-q", "-a", "-s3", "-validate", "-warning", file]).split("\n")
  .filter((l) => l && l !== "OK" && !/^\d/.test(l) && l !== "[minor] Fixed incorrect URI for xmlns:MicrosoftPhoto");
const byText = (app, css, text) =>
  app.element(`return [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim().startsWith(arguments[1])) ?? null;`, css, text);

// Opens the choice list with the accessible name and picks the option.
async function choose(app, label, option) {
  await app.click(`.export button[aria-label^="${label}:"]`);
  await app.click(await byText(app, `[role="listbox"][aria-label="${label}"] [role="option"]`, option));
}

// The shoot: `n` frames of different colours in one folder, the first
// taken last (so capture order is not name order; the earliest carries a
// position, the second is turned), ingested through the top bar's folder
// dialog.
async function ingestShoot(app, n) {
  const shoot = join(app.home, "shoot");
  mkdirSync(shoot);
  const hues = [200, 120, 170, 240];
  for (let i = 0; i < n; i++) {
    const file = join(shoot, `frame_${i + 1}.jpg`);
    writeFileSync(file, Buffer.from(await frame(app, hues[i]), "base64"));
    const gps = i === n - 1 ? ["-GPSLatitude=48.85", "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E"] : [];
    // The second frame was taken with the camera turned: its pixels lie on their side.
    const turned = `-Orientation#=${i === 1 ? 6 : 1}`;
    // The camera's size and an Adobe RGB colour space, which no export may keep.
    const camera = ["-IFD0:ImageWidth=2400", "-IFD0:ImageHeight=1600", "-ExifIFD:ExifImageWidth#=2400", "-ExifIFD:ExifImageHeight#=1600",
      "-ExifIFD:ColorSpace#=65535", "-InteropIndex=R03"];
    run("exiftool", ["-overwrite_original", "-q", `-DateTimeOriginal=2024:06:1${n - i} 10:00:00`, "-Make=Quillmere", "-Model=Test Camera E",
      turned, ...camera, ...gps, file]);
  }
  await app.waitFor(".topbar .ingest");
  await app.dialogs(shoot);
  await app.click(".topbar .ingest");
  const shown = await until(async () => ((await app.findAll(".area .tile")).length === n ? true : undefined), 120_000, 300);
  await app.waitGone(".scrim", 20_000);
  for (const close of await app.findAll('.toast [aria-label^="Close the"], .error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});
  return { shoot, shown: shown === true };
}

const openExport = async (app) => {
  await app.click(await byText(app, ".topbar button", "Export"));
  await app.waitFor(".export .options h2", 10_000);
};
const sha = (file) => run("sha256sum", [file]).split(" ")[0];
const toastButton = (app) => until(() => byText(app, ".toast button", "Open folder"), 60_000, 250);

await runFlows({ binary, artifacts }, [
  ["export by label", { settings: { labels: [{ id: 1, name: "Client" }], auto_analyze: false } }, async (app, t) => {
    const { shown } = await ingestShoot(app, 4);
    t("the four frames are in the grid", shown);
    const markFile = join(app.home, "mark.png");
    writeFileSync(markFile, Buffer.from(await mark(app), "base64"));

    // Three chosen with a click and two Ctrl-clicks, labelled and graded by key.
    const tiles = await app.findAll(".area .tile");
    await app.click(tiles[0]);
    await app.clickWith(Key.Control, tiles[1]);
    await app.clickWith(Key.Control, tiles[2]);
    await app.press("\uE031"); // F1: the first label
    await app.press("1"); // Perfect
    const marked = await until(() => app.exec(`const ts = [...document.querySelectorAll(".area .tile")];
      const n = ts.filter((x) => x.querySelector(".labels") && /Perfect/.test(x.querySelector(".badge.grade")?.textContent ?? "")).length;
      return n === 3 ? n : undefined;`), 5000);
    t("three photographs carry the label and Perfect", marked === 3);

    // Where the token buttons stand at each frame from the screen's opening
    // until its first size estimate shows: the estimate arriving must not
    // move the controls below it under a hand reaching for them.
    await app.exec(`const w = window.__tokenTops = { tops: [], estimated: false }; const end = performance.now() + 30000;
      const look = () => { const b = [...document.querySelectorAll(".export button")].find((x) => x.textContent.trim() === "{n:3}");
        if (b) { const top = Math.round(b.getBoundingClientRect().top); if (w.tops.at(-1) !== top) w.tops.push(top); }
        w.estimated = /a photograph/.test(document.querySelector(".export .estimate")?.textContent ?? "");
        if (!w.estimated && performance.now() < end) requestAnimationFrame(look); };
      requestAnimationFrame(look);`);
    await openExport(app);
    const tops = await until(() => app.exec(`const w = window.__tokenTops; return w.estimated ? w.tops : undefined;`), 30_000);
    t("the size estimate arriving leaves the name's token buttons where they were", tops?.length === 1, tops);
    // Filter by the label.
    await app.click(".export .what .trigger[aria-haspopup='dialog']");
    await app.click(await byText(app, ".popover .row", "Client"));
    await app.press(Key.Escape);
    await choose(app, "How to lay out the exported folders", "A folder per label");
    await app.type('input[aria-label="Folder for Client"]', "Delivery");
    // The name from the token buttons.
    const pattern = 'input[placeholder^="{name}"]';
    await app.click('button[title^="Insert {date}"]');
    await app.type(pattern, "_");
    await app.click('button[title^="Insert {n:3}"]');
    // What the field holds, apart from the preview that follows it.
    const typedPattern = await until(() => app.exec(`return document.querySelector(arguments[0])?.value === "{date}_{n:3}" || undefined;`, pattern), 5000);
    t("the token buttons and the typed text make the name", typedPattern === true, await app.exec(`return document.querySelector(arguments[0])?.value;`, pattern));
    await choose(app, "Size, as the longest edge", "1600 px");
    await app.type('input[placeholder="Your name"]', "Ann Example");
    await app.type('input[placeholder="© 2026 Your Name"]', "© 2026 Ann Example");
    await app.click(await byText(app, ".export label", "…but not the location"));
    await app.dialogs(markFile);
    await app.click(await byText(app, ".export button", "Choose…"));
    await app.waitFor('.export img[alt^="The chosen watermark"]', 10_000);
    // The preview follows the typed name in its own time: wait for names of
    // the typed pattern (the first three listed are the default name's).
    const previewNames = () => app.exec(`return [...document.querySelectorAll(".preview .name")].map((n) => n.textContent);`);
    const typed = (list) => list.length === 3 && list.every((n) => /^2024-06-\d\d_\d{3}\.jpg$/.test(n));
    const names = (await until(async () => {
      const list = await previewNames();
      return typed(list) ? list : undefined;
    }, 15_000)) ?? (await previewNames());
    // The three dates, each once, numbered 001 to 003 in the export's order.
    const planned = names.map((n) => /^2024-06-(1[123])_(00[123])\.jpg$/.exec(n)).filter(Boolean);
    t("the name preview lists the three planned names", planned.length === 3 &&
      JSON.stringify(planned.map((m) => m[2])) === '["001","002","003"]' && JSON.stringify(planned.map((m) => m[1]).sort()) === '["11","12","13"]', names);
    const plan = await app.exec(`return document.querySelector(".export .plan")?.textContent.replace(/\\s+/g, " ").trim();`);
    t("the plan puts three files into the typed folder", /^3 files into 1 folder: Delivery 3/.test(plan ?? ""), plan);
    await install(app);
    const nameless = await unnamed(app, ".export");
    t("every control of the export view has a name", nameless.length === 0, nameless);
    await app.screenshot("export-view");

    const out = join(app.home, "delivered");
    mkdirSync(out);
    await app.dialogs(out);
    await app.click(await byText(app, ".export button.go", "Export 3 files"));
    const opener = await toastButton(app);
    t("the finished export offers Open folder", !!opener);
    await app.screenshot("export-done");

    const folder = join(out, "Delivery");
    const written = existsSync(folder) ? readdirSync(folder).sort() : [];
    t("the files are named and placed as planned", JSON.stringify(written) === JSON.stringify([...(names ?? [])].sort()), written);
    for (const name of written) {
      const x = exifOf(join(folder, name));
      const edge = Math.max(x["File:ImageWidth"], x["File:ImageHeight"]);
      t(`${name}: long edge 1600`, edge === 1600, edge);
      // The turned frame (taken on the 13th) comes out standing up.
      t(`${name}: ${name.includes("-13_") ? "portrait" : "landscape"} as taken`,
        name.includes("-13_") === x["File:ImageHeight"] > x["File:ImageWidth"], [x["File:ImageWidth"], x["File:ImageHeight"]]);
      t(`${name}: five stars`, x["XMP:Rating"] === 5, x["XMP:Rating"]);
      t(`${name}: creator and rights`, String(x["XMP:Creator"]).includes("Ann Example") && String(x["XMP:Rights"]).includes("Ann Example"), [x["XMP:Creator"], x["XMP:Rights"]]);
      t(`${name}: upright`, x["EXIF:Orientation"] === 1, x["EXIF:Orientation"]);
      t(`${name}: the camera model kept`, x["EXIF:Model"] === "Test Camera E", x["EXIF:Model"]);
      t(`${name}: no location`, !Object.keys(x).some((k) => k.includes("GPS")), Object.keys(x).filter((k) => k.includes("GPS")));
      // The metadata describes the exported file, not the 2400 x 1600 source.
      t(`${name}: its EXIF gives its own size`, x["EXIF:ExifImageWidth"] === x["File:ImageWidth"] && x["EXIF:ExifImageHeight"] === x["File:ImageHeight"],
        [x["EXIF:ExifImageWidth"], x["EXIF:ExifImageHeight"], x["File:ImageWidth"], x["File:ImageHeight"]]);
      t(`${name}: no source size left in IFD0`, x["EXIF:ImageWidth"] === undefined && x["EXIF:ImageHeight"] === undefined, [x["EXIF:ImageWidth"], x["EXIF:ImageHeight"]]);
      t(`${name}: sRGB`, x["EXIF:ColorSpace"] === 1 && x["EXIF:InteropIndex"] === "R98", [x["EXIF:ColorSpace"], x["EXIF:InteropIndex"]]);
      const warnings = warningsOf(join(folder, name));
      t(`${name}: exiftool reads it without a warning`, warnings.length === 0, warnings);
      // The mark: 80 px wide (5 % of 1600), 40 px (2.5 %) in from the
      // bottom and right edges of the upright picture: its box ends 40 px
      // from each and starts 120 px from each. At 70 % opacity the red
      // shows through as red.
      const [w, h] = [x["File:ImageWidth"], x["File:ImageHeight"]];
      const inside = run("vips", ["getpoint", join(folder, name), String(w - 80), String(h - 80)]).trim().split(/\s+/).map(Number);
      const outside = run("vips", ["getpoint", join(folder, name), "200", "100"]).trim().split(/\s+/).map(Number);
      t(`${name}: the mark is red inside its box`, inside[0] > 150 && inside[1] < 90 && inside[2] < 100, inside);
      t(`${name}: the photo shows outside it`, outside[0] < 150 && Math.max(outside[1], outside[2]) > 100, outside);
    }
  }],

  ["an exposure bracket is kept and offered for merging", async (app, t) => {
    // Five frames of one view a second apart, shot at 1/500 to 1/30 s: -2 to +2 EV.
    const folder = join(app.home, "bracket");
    mkdirSync(folder);
    for (let i = 0; i < 5; i++) {
      const b64 = await app.exec(`const c = document.createElement("canvas"); c.width = 960; c.height = 640;
        const g = c.getContext("2d"); g.filter = "brightness(" + Math.pow(2, arguments[0] - 2) + ")";
        const sky = g.createLinearGradient(0, 0, 0, 400); sky.addColorStop(0, "#2d5d9a"); sky.addColorStop(1, "#b9d3ea");
        g.fillStyle = sky; g.fillRect(0, 0, 960, 400); g.fillStyle = "#4a5b2e"; g.fillRect(0, 400, 960, 240);
        g.fillStyle = "#6b4b3a"; g.fillRect(380, 250, 200, 300); g.fillStyle = "#f2e6b8"; g.fillRect(430, 300, 40, 60);
        return c.toDataURL("image/jpeg", 0.9).split(",")[1];`, i);
      const file = join(folder, `bracket_${i + 1}.jpg`);
      writeFileSync(file, Buffer.from(b64, "base64"));
      run("exiftool", ["-overwrite_original", "-q", `-DateTimeOriginal=2024:06:12 10:00:0${i}`, "-Make=Quillmere", "-Model=Test Camera E",
        `-ExposureTime=1/${[500, 250, 125, 60, 30][i]}`, "-FNumber=8", "-ISO=100", file]);
    }
    await app.waitFor(".topbar .ingest");
    await app.watchJobStates();
    await app.dialogs(folder);
    await app.click(".topbar .ingest");
    const ended = await app.jobStateSeen(["done", "failed", "cancelled"], 180_000);
    t("the bracket is ingested, analysed and organised", ended === "done", ended);
    await app.waitGone(".scrim", 20_000);
    const listed = (await app.call("list_photos")).ok ?? [];
    const rejected = listed.filter((p) => p.grade === "reject").map((p) => p.verdict_reason);
    t("none of its five frames is culled", listed.length === 5 && rejected.length === 0, rejected);
    const brackets = (await app.call("get_groups", { kind: "bracket" })).ok ?? [];
    t("the organiser found one bracket of all five", brackets.length === 1 && brackets[0].members.length === 5, brackets);
    for (const close of await app.findAll('.toast [aria-label^="Close the"], .error-bar [aria-label="Clear the error"]')) await app.click(close).catch(() => {});

    // Offered for merging from one frame's menu: the dialog opens on the whole bracket.
    await app.waitFor(".area .tile");
    await app.exec(`const t = document.querySelector(".area .tile"); const r = t.getBoundingClientRect();
      t.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));`);
    const item = await until(() => byText(app, ".menu [role='menuitem']", "Merge its bracket of 5 photos into one…"), 5000);
    t("a frame's menu offers its bracket for merging", !!item);
    await app.screenshot("bracket-menu");
    if (item) await app.click(item);
    const dialog = await app.waitFor('[role="dialog"][aria-label="Merge 5 photos"]', 10_000);
    t("the merge dialog opens on the five", !!dialog);
    // The dialog opens on its default kind and suggests once the frames' metadata and spread are in.
    const chosenLabel = () => app.exec(`return document.querySelector('.kind[aria-checked="true"] .label')?.textContent.trim() ?? null;`);
    const suggested = (await until(async () => ((await chosenLabel())?.includes("stops") ? chosenLabel() : undefined), 15_000)) ?? (await chosenLabel());
    t("and suggests merging the exposure bracket", suggested === "Exposure bracket 4 stops from darkest to brightest", suggested);
    await app.screenshot("bracket-merge-dialog");
    await app.press(Key.Escape);

    // The keepers' export carries all five.
    await openExport(app);
    const count = await app.exec(`return document.querySelector(".export .count")?.textContent.trim();`);
    t("the export of the keepers counts all five", count === "5 photographs", count);
  }],

  ["slice, own folder and presets", { settings: { labels: [{ id: 1, name: "Client" }] } }, async (app, t) => {
    const { shoot, shown } = await ingestShoot(app, 3);
    t("the three frames are in the grid", shown);
    const before = Object.fromEntries(readdirSync(shoot).map((f) => [f, sha(join(shoot, f))]));
    await openExport(app);
    await choose(app, "Which photographs to export", "Everything");

    // A preset saved, found again after a reload, deleted.
    await choose(app, "Size, as the longest edge", "1600 px");
    await app.click(await byText(app, ".export button", "Save as…"));
    await app.type('input[aria-label="Preset name"]', "Web 1600");
    await app.press(Key.Enter);
    const saved = await until(() => app.exec(`return document.querySelector(".export .options")?.textContent.includes("Everything below is Web 1600") || undefined;`), 5000);
    t("the saved preset is the chosen one", saved === true);
    // The models gate greets the reloaded page again, and is answered.
    await app.reload();
    await openExport(app);
    await choose(app, "Export preset", "Web 1600");
    const size = await app.exec(`return document.querySelector('.export button[aria-label^="Size, as the longest edge:"]')?.textContent.trim();`);
    t("after a reload the preset is there and sets the size", size?.startsWith("1600 px"), size);
    await app.click(await byText(app, ".export button", "Delete"));
    const gone = await until(() => app.exec(`return document.querySelector('.export button[aria-label^="Export preset:"]')?.textContent.includes("No presets yet") || undefined;`), 5000);
    t("the deleted preset is gone", gone === true);

    // Into the photos' own folder, replacing: the sources stay as they were.
    await choose(app, "Which photographs to export", "Everything");
    await app.dialogs(shoot);
    await app.click(await byText(app, ".export button.go", "Export 3 files"));
    t("the export into the shoot's folder finishes", !!(await toastButton(app)));
    const after = Object.fromEntries(Object.keys(before).map((f) => [f, sha(join(shoot, f))]));
    t("every source file is byte-identical", JSON.stringify(after) === JSON.stringify(before), { before, after });
    t("the exports were written beside them", readdirSync(shoot).length === 6, readdirSync(shoot));
    for (const close of await app.findAll('.toast [aria-label^="Close the"]')) await app.click(close).catch(() => {});

    // The album slice, numbered in capture order.
    await app.click(await byText(app, ".export .tabs button", "The album slice"));
    await choose(app, "Which photographs the slice may choose from", "Everything");
    await app.exec(`const f = document.querySelector('.export input[type="number"]'); f.value = "3"; f.dispatchEvent(new Event("input", { bubbles: true }));`);
    await app.click(await byText(app, ".export button", "Select best cross-section"));
    const go = await until(() => byText(app, ".export button.go", "Export 3 files"), 30_000, 250);
    t("the slice holds the three frames", !!go);
    const previewed = await until(async () => {
      const list = await app.exec(`return [...document.querySelectorAll(".preview .name")].map((n) => n.textContent);`);
      return list.length === 3 ? list : undefined;
    }, 10_000);
    t("the name preview follows the slice with its sequence prefix", (previewed ?? []).every((n) => /^\d+.*frame_\d\.jpg$/.test(n)), previewed);
    const pictures = await until(() => app.exec(`const imgs = [...document.querySelectorAll(".export .tiles img")];
      return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 1) ? true : undefined;`), 15_000);
    t("the slice's tiles show their pictures", pictures === true);
    await app.screenshot("export-slice");
    const out = join(app.home, "slice");
    mkdirSync(out);
    await app.dialogs(out);
    await app.click(go);
    await until(() => (readdirSync(out).length === 3 ? true : undefined), 60_000, 250);
    const names = readdirSync(out).sort();
    const order = names.map((n) => Number(/frame_(\d)/.exec(n)?.[1]));
    t("the slice's files carry a sequence prefix", names.every((n) => /^\d/.test(n)), names);
    t("numbered in capture order", JSON.stringify(order) === JSON.stringify([3, 2, 1]), names);
  }],

  // Two memory cards, from two cameras whose counters met, both holding an
  // IMG_0042.JPG: ingested one after the other, every file is a photograph
  // listed, inspected, viewed and exported under its own name, as written.
  ["two cards with the same names", { settings: { auto_analyze: false } }, async (app, t) => {
    const cards = join(app.home, "cards");
    const shot = { card1: [["IMG_0042.JPG", 20], ["IMG_0043.JPG", 60]], card2: [["IMG_0042.JPG", 200], ["Img_0044.jpg", 300]] };
    for (const [card, files] of Object.entries(shot)) {
      mkdirSync(join(cards, card), { recursive: true });
      for (const [name, hue] of files) writeFileSync(join(cards, card, name), Buffer.from(await frame(app, hue), "base64"));
    }
    for (const [card, n] of [["card1", 2], ["card2", 4]]) {
      await app.waitFor(".topbar .ingest");
      await app.dialogs(join(cards, card));
      await app.click(".topbar .ingest");
      const shown = await until(async () => ((await app.findAll(".area .tile")).length === n ? true : undefined), 120_000, 300);
      t(`after ${card} the grid holds ${n} photographs`, shown === true, (await app.findAll(".area .tile")).length);
      await app.waitGone(".scrim", 60_000);
      for (const close of await app.findAll('.toast [aria-label^="Close the"]')) await app.click(close).catch(() => {});
    }
    const titles = await app.exec(`return [...document.querySelectorAll(".area .tile")].map((x) => x.title).sort();`);
    t("every photograph is listed under its own name", JSON.stringify(titles) ===
      JSON.stringify(["IMG_0042 · JPG", "IMG_0042 · JPG", "IMG_0043 · JPG", "Img_0044 · JPG"]), titles);
    const listed = (await app.call("list_photos")).ok ?? [];
    t("the two IMG_0042 are two photographs of their two cards", JSON.stringify(listed.filter((p) => p.name === "IMG_0042")
      .map((p) => p.folder).sort()) === JSON.stringify([join(cards, "card1"), join(cards, "card2")]), listed.map((p) => [p.name, p.folder]));

    const tileOf = (name) => app.element(`return [...document.querySelectorAll(".area .tile")].find((x) => x.title.startsWith(arguments[0])) ?? null;`, name);
    await app.click(await tileOf("Img_0044"));
    const heading = await until(() => app.exec(`return document.querySelector(".inspector .details .title")?.textContent.trim() || undefined;`), 10_000);
    t("the inspector names it as its file does", heading === "Img_0044", heading);
    await app.screenshot("two-cards-grid");
    await app.press(Key.Enter);
    await app.waitFor(".viewer", 5000);
    const viewed = await app.text(".viewer .name");
    t("so does the viewer", viewed === "Img_0044", viewed);
    await app.press(Key.Escape);
    await app.waitGone(".viewer", 5000);

    await openExport(app);
    await choose(app, "Which photographs to export", "Everything");
    await app.type('input[placeholder^="{name}"]', "{name}");
    const names = await until(async () => {
      const list = await app.exec(`return [...document.querySelectorAll(".preview .name")].map((n) => n.textContent);`);
      return list.length === 4 && list.every((n) => !n.includes("{")) ? list : undefined;
    }, 10_000);
    t("the name preview shows each file's own name", JSON.stringify([...(names ?? [])].sort()) ===
      JSON.stringify(["IMG_0042.jpg", "IMG_0042.jpg", "IMG_0043.jpg", "Img_0044.jpg"]), names);
    await app.screenshot("two-cards-export");
    const out = join(app.home, "delivered");
    mkdirSync(out);
    await app.dialogs(out);
    await app.click(await byText(app, ".export button.go", "Export 4 files"));
    t("the export finishes", !!(await toastButton(app)));
    // The second IMG_0042 takes the export's numbered name; each file is
    // the picture of its own card (told apart by its colour).
    const written = readdirSync(out).sort();
    t("each file is found under its own name", JSON.stringify(written) ===
      JSON.stringify(["IMG_0042-2.jpg", "IMG_0042.jpg", "IMG_0043.jpg", "Img_0044.jpg"]), written);
    const hueOf = (file) => {
      const [r, g, b] = run("vips", ["getpoint", join(out, file), "100", "100"]).trim().split(/\s+/).map(Number);
      const max = Math.max(r, g, b), min = Math.min(r, g, b), d = max - min || 1;
      const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
      return (h * 60 + 360) % 360;
    };
    const near = (a, b) => Math.min(Math.abs(a - b), 360 - Math.abs(a - b)) < 25;
    const hues = Object.fromEntries(written.map((f) => [f, Math.round(hueOf(f))]));
    t("the two IMG_0042 are the two cards' pictures", written.length === 4 &&
      near(hues["IMG_0042.jpg"], 20) !== near(hues["IMG_0042-2.jpg"], 20) &&
      [hues["IMG_0042.jpg"], hues["IMG_0042-2.jpg"]].every((h) => near(h, 20) || near(h, 200)) &&
      near(hues["IMG_0043.jpg"], 60) && near(hues["Img_0044.jpg"], 300), hues);
  }],
]);
