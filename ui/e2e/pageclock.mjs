// The page's own clock for the by-hand real-window benchmarks: medians of
// runs, and the longest main-thread gap a MessageChannel heartbeat sees
// (WebKitGTK has no Long Tasks API, so a task that holds the main thread
// shows as a beat that comes late).

export const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

export const ms = (x) => `${x.toFixed(1)} ms`;

// Installs window.__heartbeat once: start() forgets the gaps seen so far,
// stop() answers the longest gap between two beats since start(). It beats
// only between the two: a loop left beating some 3,000 times a second made
// its own garbage, the web process climbing 1.2 MB/s between collections
// at rest, which the memory readings then took for the page's.
export const HEARTBEAT = `if (!window.__heartbeat) {
    const ch = new MessageChannel();
    const h = window.__heartbeat = { on: false, beating: false, gap: 0,
      start() { h.gap = 0; h.last = performance.now(); h.on = true;
        if (!h.beating) { h.beating = true; ch.port2.postMessage(0); } },
      stop() { h.on = false; return h.gap; } };
    const next = () => { if (h.on) ch.port2.postMessage(0); else h.beating = false; };
    ch.port1.onmessage = () => {
      if (!h.on) { h.beating = false; return; }
      const now = performance.now();
      h.gap = Math.max(h.gap, now - h.last);
      h.last = now;
      setTimeout(next, 0);
    };
  }`;

// Installs window.__clock once: the time of the last input the page took
// (a click, a key, a context menu or a resize of the window, each stamped
// on the way in, before the page's own handlers run) and paintedWhen(test,
// ms), which resolves at the first frame painted after test() holds (null
// when it did not hold within ms; a test that throws does not hold).
export const INPUT_CLOCK = `if (!window.__clock) {
    const c = window.__clock = { input: null };
    for (const type of ["click", "keydown", "contextmenu", "dblclick"]) addEventListener(type, () => (c.input = performance.now()), true);
    addEventListener("resize", () => (c.input ??= performance.now()), true);
    c.paintedWhen = (test, ms) => new Promise((done) => {
      const end = performance.now() + ms;
      // A test that throws (what it reads not there yet) does not hold.
      const holds = () => { try { return test(); } catch { return false; } };
      const look = () => { if (holds()) requestAnimationFrame(() => done(performance.now()));
        else if (performance.now() > end) done(null); else requestAnimationFrame(look); };
      look();
    });
  }`;

// Runs `act` (an input given to the window) and answers the time on the
// page's clock from that input to the first frame painted once `shows` (a
// page expression) holds: null when it did not within `ms`. The clock is
// cleared before the wait goes in, and the wait before the input: the
// driver may run the input before the waiting script has started, so the
// script must not be the one that clears it.
export async function inputToPainted(app, act, shows, ms = 60_000) {
  await app.exec(`${INPUT_CLOCK}; window.__clock.input = null;`);
  const wait = app.execAsync(`const [ms, done] = arguments; const c = window.__clock;
    c.paintedWhen(() => c.input !== null && !!(${shows}), ms).then((t) => done(t === null ? null : t - c.input));`, ms);
  wait.catch(() => {});
  await act();
  return wait;
}
