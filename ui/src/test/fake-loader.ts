// The picture loader with its browser parts stood in for page tests: the
// probes it makes, each attempt made with one (its picture, and its load
// and error answers as the handlers set for it, so a test can answer an
// attempt late, after its probe went on to another), and the elements it
// watches, each with the call that makes it visible.
import { BLANK, setLoaderEnv, type Probe } from "../lib/loader";

export interface Attempt {
  src: string;
  probe: Probe;
  load(): void;
  fail(): void;
}

export function fakeLoader() {
  const probes: Probe[] = [];
  const attempts: Attempt[] = [];
  const watchers = new Map<object, () => void>();
  setLoaderEnv({
    makeProbe: () => {
      let src = "";
      const p: Probe = {
        get src() {
          return src;
        },
        set src(v: string) {
          src = v;
          if (v === "" || v === BLANK) return;
          const { onload, onerror } = p;
          attempts.push({ src: v, probe: p, load: () => onload?.(), fail: () => onerror?.() });
        },
        onload: null,
        onerror: null,
      };
      probes.push(p);
      return p;
    },
    observe: (el, visible) => void watchers.set(el, visible),
    unobserve: (el) => void watchers.delete(el),
  });
  return { probes, attempts, watchers };
}
