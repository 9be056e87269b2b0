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
// stop() answers the longest gap between two beats since start().
export const HEARTBEAT = `if (!window.__heartbeat) {
    const h = window.__heartbeat = { on: false, gap: 0,
      start() { h.gap = 0; h.last = performance.now(); h.on = true; },
      stop() { h.on = false; return h.gap; } };
    const ch = new MessageChannel();
    h.last = performance.now();
    ch.port1.onmessage = () => {
      const now = performance.now();
      if (h.on) h.gap = Math.max(h.gap, now - h.last);
      h.last = now;
      setTimeout(() => ch.port2.postMessage(0), 0);
    };
    ch.port2.postMessage(0);
  }`;
