// The picture loader with its browser parts stood in for page tests: the
// probes it makes, which the test answers by hand, and the elements it
// watches, each with the call that makes it visible.
import { setLoaderEnv, type Probe } from "../lib/loader";

export function fakeLoader() {
  const probes: Probe[] = [];
  const watchers = new Map<object, () => void>();
  setLoaderEnv({
    makeProbe: () => {
      const p: Probe = { src: "", onload: null, onerror: null };
      probes.push(p);
      return p;
    },
    observe: (el, visible) => void watchers.set(el, visible),
    unobserve: (el) => void watchers.delete(el),
  });
  return { probes, watchers };
}
