// The picture loader with its browser parts stood in for page tests: the
// probes it makes, each attempt made with a probe or with an element itself
// (its picture, and its load and error answers as the loader set them for
// it, so a test can answer an attempt late, after its probe or element went
// on to another picture), and the elements it watches, each with the call
// that makes it visible.
import { BLANK, setLoaderEnv, type Probe } from "../lib/loader";

export interface Attempt {
  src: string;
  // The probe that fetches it, or null when the element loads it itself.
  probe: Probe | null;
  load(): void;
  fail(): void;
}

// The `src` accessor an element inherits.
function srcAccessor(el: object): PropertyDescriptor {
  for (let o: object | null = el; o; o = Object.getPrototypeOf(o)) {
    const d = Object.getOwnPropertyDescriptor(o, "src");
    if (d) return d;
  }
  throw new Error("the element has no src");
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
    // Every picture the element is given counts as an attempt of its own,
    // answered through the listeners the loader set.
    listen: (el, loaded, failed) => {
      const inherited = srcAccessor(el);
      let listening = true;
      Object.defineProperty(el, "src", {
        configurable: true,
        get: () => inherited.get!.call(el),
        set: (v: string) => {
          inherited.set!.call(el, v);
          if (v === "" || v === BLANK) return;
          attempts.push({ src: v, probe: null, load: () => listening && loaded(), fail: () => listening && failed() });
        },
      });
      return () => {
        listening = false;
      };
    },
    observe: (el, visible) => void watchers.set(el, visible),
    unobserve: (el) => void watchers.delete(el),
  });
  return { probes, attempts, watchers };
}
