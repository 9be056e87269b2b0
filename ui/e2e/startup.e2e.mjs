// End-to-end: a library that cannot be opened never keeps the photographer
// out. A damaged active catalogue starts the application on another library,
// or, when it is the only one, on an empty stand-in; a read-only library
// folder likewise. Each says which file and why, offers the ways out, and
// leaves the file exactly as it was. A cloud key no protected key store
// takes is kept where it was found, and the key field says so.
//   node startup.e2e.mjs <quillmere binary> <artifacts folder>
import { spawnSync } from "node:child_process";
import { chmodSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { DAMAGED_CATALOG as DAMAGED, Key, catalogOf, libraryRegistry as registry, runFlows, until } from "./harness.mjs";

const [binary, artifacts] = process.argv.slice(2);
if (!binary || !artifacts) {
  console.error("usage: node startup.e2e.mjs <quillmere binary> <artifacts folder>");
  process.exit(2);
}

const DIALOG = '[role="alertdialog"][aria-labelledby="unopened-title"]';
const dataDir = (home) => join(home, "data", "Quillmere");

// What the dialog says, once it shows.
async function dialogText(app) {
  if (!(await app.waitFor(DIALOG))) return null;
  return app.text(DIALOG);
}

// Whether this machine lets a process see a folder read-only in a mount
// namespace of its own (root with the right to mount).
const canMountReadOnly = spawnSync("unshare", ["--mount", "--propagation", "private", "true"]).status === 0;

await runFlows({ binary, artifacts }, [
  ["a damaged library starts on another one", {
    prepare: (home) => registry(home, [
      { id: "trip", name: "Trip", temporary: false, opened_at: 300 },
      { id: "default", name: "Default", temporary: false, opened_at: 100 },
    ]),
  }, async (app, t) => {
    const text = await dialogText(app);
    t("the dialog shows at start-up", text !== null);
    t("it names the library and says why", /“Trip” could not be opened/.test(text) && /damaged and cannot be read/.test(text), text);
    t("it names the catalogue's file", text?.includes(catalogOf(app.home, "trip")), text);
    t("it says which library opened instead", /Quillmere opened “Default” instead/.test(text), text);
    t("it offers the three ways out",
      /Switch to another library/.test(text) && /Make a new library/.test(text) && /Restore from a copy/.test(text), text);
    t("the top bar names the library that opened", (await until(async () =>
      ((await app.text(".topbar .trigger")) === "Default" ? true : undefined))) === true, await app.text(".topbar .trigger"));
    const shot = await app.screenshot("startup-damaged-library");
    t("the dialog is kept as an artifact", !!shot, shot);
    t("the damaged file is left as it was", readFileSync(catalogOf(app.home, "trip")).equals(DAMAGED));
    await app.press(Key.Escape);
    t("Escape closes the dialog", (await app.waitGone(DIALOG)) === true);
  }],

  ["the only library damaged starts on a stand-in, and a new library is a way out", {
    prepare: (home) => registry(home, [{ id: "default", name: "Default", temporary: false, opened_at: null }]),
  }, async (app, t) => {
    const text = await dialogText(app);
    t("the dialog shows at start-up", text !== null);
    t("it says that nothing is kept until a way out is taken", /nothing you do is kept/.test(text), text);
    t("there is no other library to switch to", /There is no other library yet/.test(text), text);
    await app.screenshot("startup-damaged-only-library");
    await app.click(`${DIALOG} input[aria-label="New library name"]`);
    await app.type(`${DIALOG} input[aria-label="New library name"]`, "Fresh start");
    await app.press(Key.Enter);
    t("creating a library closes the dialog", (await app.waitGone(DIALOG)) === true);
    t("the new library is open", (await until(async () =>
      ((await app.text(".topbar .trigger")) === "Fresh start" ? true : undefined))) === true, await app.text(".topbar .trigger"));
    const libraries = await app.call("list_libraries");
    t("the libraries reply no longer names a library that could not be opened", libraries.ok?.unopened === null, libraries);
    t("the damaged file is left as it was", readFileSync(catalogOf(app.home, "default")).equals(DAMAGED));
  }],

  ["a cloud key no protected store takes stays in the settings file, and the key field says so", {
    // An older settings file carried the key; the test's session has no
    // desktop key store (no Secret Service answers on its bus).
    settings: { anthropic_api_key: "sk-ant-e2e-kept-7f3c", cloud_tagging: true },
    env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/quillmere-e2e-bus" },
  }, async (app, t) => {
    const settingsFile = join(dataDir(app.home), "settings.json");
    const SETTINGS = '[role="dialog"][aria-label="Settings"]';
    await app.click('.topbar [aria-label="Settings"]');
    await app.waitFor(`${SETTINGS} nav`);
    const tab = await app.element(`return [...document.querySelectorAll(arguments[0] + " nav button")]
      .find((b) => b.textContent.trim() === "Tagging") ?? null;`, SETTINGS);
    await app.click(tab);
    const warning = await until(() => app.text(`${SETTINGS} .key-warning`).catch(() => undefined), 15_000);
    t("the key field says the key stays in the settings file", /stays in the settings file, in plain text/.test(warning ?? ""), warning);
    await app.screenshot("startup-cloud-key-in-settings-file");
    t("the key is still in the settings file", readFileSync(settingsFile, "utf8").includes("sk-ant-e2e-kept-7f3c"));
    // A save (another setting changed, the key field untouched) keeps it there.
    const saved = await app.call("get_app_settings");
    const changed = await app.call("set_app_settings", { settings: { ...saved.ok, perfect_score: 80 } });
    t("the settings are saved", !changed.err, changed.err);
    t("a save keeps the key in the settings file", readFileSync(settingsFile, "utf8").includes("sk-ant-e2e-kept-7f3c"));
    t("the reply says where the key is", changed.ok?.cloud_key_home === "settings_file", changed.ok?.cloud_key_home);
  }],

  ["a read-only library folder starts with a clear message", {
    prepare: (home) => registry(home, [{ id: "default", name: "Default", temporary: false, opened_at: null }], { damaged: false }),
    // The library's folder is mounted read-only for the program alone, in
    // a mount namespace of its own (root ignores permission bits).
    launch: (program, home) => {
      if (!canMountReadOnly) return program;
      const script = join(home, "read-only-library.sh");
      const folder = join(dataDir(home), "libraries", "default");
      writeFileSync(script, `#!/bin/sh
exec unshare --mount --propagation private sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"' \\
  '${folder}' '${program}' "$@"
`);
      chmodSync(script, 0o755);
      return script;
    },
  }, async (app, t) => {
    if (!canMountReadOnly) {
      console.log("skip: this machine cannot mount a folder read-only for one process (needs root and unshare)");
      return;
    }
    const text = await dialogText(app);
    t("the dialog shows at start-up", text !== null);
    const folder = join(dataDir(app.home), "libraries", "default");
    t("it names the read-only folder", text?.includes(`Quillmere cannot write in the library's folder ${folder}`) &&
      /is read-only/.test(text), text);
    t("it names the catalogue's file", text?.includes(catalogOf(app.home, "default")), text);
    await app.screenshot("startup-read-only-library");
    await app.click(`${DIALOG} .row .btn`);
    t("Close closes the dialog", (await app.waitGone(DIALOG)) === true);
    const photos = await app.call("list_photos");
    t("the application answers on the stand-in", Array.isArray(photos.ok) && photos.ok.length === 0, photos);
  }],
]);
