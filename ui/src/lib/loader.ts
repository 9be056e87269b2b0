// The one loader every photo picture of the page goes through. A picture is
// fetched only once its element comes within 300 px of the visible area;
// at most six fetches run at once, the newest request first (so during a
// fast scroll the tiles that came into view last load first); an attempt
// that hangs is given up after 10 s; a failed one is tried again after 600,
// 2000 and 6000 ms, and from then on every 30 s for as long as its element
// is in the page: a photograph in the list gets its picture once the back
// end can make it (a preview built late, a back end busy with an ingest),
// and every such picture is asked for again at once when the photo list
// brings news.
//
// The web view keeps no picture for another element (its cache model, see
// the shell), so an element that shows nothing yet (or another
// photograph's picture, which it drops at once) loads its picture itself:
// one request, and a failed attempt leaves it blank, not broken. An element
// that already shows the same photograph at another size (a thumbnail
// growing to its larger picture, tiles resized) keeps showing it while a
// detached probe image fetches the new one, and takes the new one only once
// it arrived (the back end answers it a second time, from the file it just
// read). The probe, and the element once its loader ends, then let go of
// the picture, so that only pictures in the page stay decoded. The probes
// are a fixed set, one per fetch slot, each taken by an attempt and given
// back once it is done with it. An attempt's answers count only while it
// is its loader's current one, so a late answer of a picture the element
// no longer shows is dropped.
//
// Use as a Svelte action: <img use:lazyImage={url} alt="…">.

export const BLANK = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
export const marginPx = 300;
export const firstDelayMs = 90;
export const maxInFlight = 6;
export const slotSafetyMs = 30_000;
export const attemptTimeoutMs = 10_000;
export const retryWaitsMs = [600, 2000, 6000] as const;
export const patientWaitMs = 30_000;

export interface Probe {
  src: string;
  onload: (() => void) | null;
  onerror: (() => void) | null;
}

export interface LoaderEnv {
  makeProbe(): Probe;
  // Calls `loaded` or `failed` at each of the element's own load and error
  // events; the returned call stops that.
  listen(el: HTMLImageElement, loaded: () => void, failed: () => void): () => void;
  observe(el: Element, visible: () => void): void;
  unobserve(el: Element): void;
}

let observer: IntersectionObserver | null = null;
const watched = new Map<Element, () => void>();

const browserEnv: LoaderEnv = {
  makeProbe: () => new Image() as unknown as Probe,
  listen(el, loaded, failed) {
    el.addEventListener("load", loaded);
    el.addEventListener("error", failed);
    return () => {
      el.removeEventListener("load", loaded);
      el.removeEventListener("error", failed);
    };
  },
  observe(el, visible) {
    observer ??= new IntersectionObserver(
      (entries) => {
        for (const e of entries) if (e.isIntersecting) watched.get(e.target)?.();
      },
      { rootMargin: `${marginPx}px` },
    );
    watched.set(el, visible);
    observer.observe(el);
  },
  unobserve(el) {
    watched.delete(el);
    observer?.unobserve(el);
  },
};

let env: LoaderEnv = browserEnv;

// The probes not taken by an attempt, and how many were made.
let idle: Probe[] = [];
let made = 0;

// Tests swap the probe maker and the visibility watcher.
export function setLoaderEnv(e: LoaderEnv | null): void {
  env = e ?? browserEnv;
  idle = [];
  made = 0;
}

function takeProbe(): Probe | null {
  const p = idle.pop();
  if (p) return p;
  if (made >= maxInFlight) return null;
  made++;
  return env.makeProbe();
}

// A probe the attempt is done with: blank (no request, no picture held)
// and without its handlers.
function giveBack(p: Probe, maker: LoaderEnv): void {
  p.onload = p.onerror = null;
  if (maker !== env) return; // made for a maker swapped out since
  idle.push(p);
  pump();
}

// ---- the fetch queue ----

interface Ticket {
  state: "waiting" | "running" | "finished";
  // Whether its attempt fetches through a probe (else into the element).
  probed: boolean;
  start: (probe: Probe | null) => void;
  slotTimer?: ReturnType<typeof setTimeout>;
}

const waiting: Ticket[] = [];
let running = 0;

function pump(): void {
  while (running < maxInFlight && waiting.length) {
    const t = waiting.at(-1)!; // last in, first out
    const probe = t.probed ? takeProbe() : null;
    // Every probe is still with an attempt (one whose slot the safety
    // below gave up on): the next is given back within the attempt's 10 s.
    if (t.probed && !probe) return;
    waiting.pop();
    t.state = "running";
    running++;
    // A lost load or error event must not hold a slot for good.
    t.slotTimer = setTimeout(() => release(t), slotSafetyMs);
    t.start(probe);
  }
}

function enqueue(t: Ticket): void {
  waiting.push(t);
  pump();
}

function release(t: Ticket): void {
  if (t.state === "waiting") {
    const i = waiting.indexOf(t);
    if (i >= 0) waiting.splice(i, 1);
  } else if (t.state === "running") {
    clearTimeout(t.slotTimer);
    running--;
  }
  t.state = "finished";
  pump();
}

export const queueState = () => ({ waiting: waiting.length, running });

// ---- one element ----

// The photo a URL shows: the id after "thumb", "mid" or "proxy", so a
// tile going from a thumbnail to the same photo's larger picture keeps
// the thumbnail meanwhile; any other URL is its own identity.
export function photoIdentity(url: string): string {
  const m = url.match(/(?:thumb|mid|proxy)(?:\/|%2F)(\d+)/i);
  return m ? m[1] : url;
}

export function withRetry(url: string, attempt: number): string {
  if (attempt === 0) return url;
  return `${url}${url.includes("?") ? "&" : "?"}retry=${attempt}`;
}

const loaders = new Set<Loader>();

// The answers of the attempt running now.
interface Running {
  // The probe it fetches with, or null when it loads into the element.
  probe: Probe | null;
  src: string;
  loaded(): void;
  failed(): void;
}

class Loader {
  seen = false;
  // Whether the element shows this photograph's picture (at some size).
  shown = false;
  ticket: Ticket | null = null;
  attempt: Running | null = null;
  // Who made the probe (tests swap the maker).
  maker: LoaderEnv = env;
  timer: ReturnType<typeof setTimeout> | null = null;
  // The pending timer is the slow retry after the quick ones failed.
  patient = false;
  attemptTimer: ReturnType<typeof setTimeout> | null = null;
  private unlisten: () => void;

  constructor(private el: HTMLImageElement, private url: string) {
    loaders.add(this);
    if (!el.getAttribute("src")) el.src = BLANK;
    // The element's own events count only for the attempt loading into it,
    // and only for the picture it asked for (not a blank put in meanwhile).
    const own = (answer: (a: Running) => void) => () => {
      const a = this.attempt;
      if (a && !a.probe && el.getAttribute("src") === a.src) answer(a);
    };
    this.unlisten = env.listen(el, own((a) => a.loaded()), own((a) => a.failed()));
    env.observe(el, () => this.visible());
  }

  visible(): void {
    if (this.seen) return;
    this.seen = true;
    this.later(firstDelayMs, 0);
  }

  update(url: string): void {
    if (url === this.url) return;
    this.abandon();
    if (photoIdentity(url) !== photoIdentity(this.url)) {
      this.el.src = BLANK;
      this.shown = false;
    }
    this.url = url;
    if (this.seen) this.later(firstDelayMs, 0);
  }

  destroy(): void {
    loaders.delete(this);
    env.unobserve(this.el);
    this.unlisten();
    this.abandon();
    // A removed element keeps its decoded picture until it is collected
    // too: a tile that left the grid lets go of it at once.
    this.el.src = BLANK;
  }

  askAgain(): void {
    if (!this.seen || this.shown || this.attempt || (this.timer && !this.patient)) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    // A ticket of its own still waiting is replaced, not doubled: otherwise
    // the superseded one would hold a slot until the 30 s safety.
    if (this.ticket) release(this.ticket);
    this.fetch(0);
  }

  private later(ms: number, attempt: number, patient = false): void {
    this.patient = patient;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.patient = false;
      this.fetch(attempt);
    }, ms);
  }

  private fetch(attempt: number): void {
    const ticket: Ticket = { state: "waiting", probed: this.shown, start: (probe) => this.run(attempt, ticket, probe) };
    this.ticket = ticket;
    enqueue(ticket);
  }

  private run(attempt: number, ticket: Ticket, probe: Probe | null): void {
    const src = withRetry(this.url, attempt);
    const maker = env;
    this.maker = maker;
    // Whether this is still the loader's attempt: its answers count only then.
    const current = () => this.attempt === mine && this.ticket === ticket;
    const done = () => {
      if (this.attemptTimer) clearTimeout(this.attemptTimer);
      this.attemptTimer = null;
      if (probe) probe.onload = probe.onerror = null;
      this.attempt = null;
      this.ticket = null;
      release(ticket);
    };
    const failed = () => {
      done();
      if (probe) giveBack(probe, maker);
      else this.el.src = BLANK; // blank, not a broken picture, until the retry
      if (attempt < retryWaitsMs.length) this.later(retryWaitsMs[attempt], attempt + 1);
      else this.later(patientWaitMs, attempt + 1, true);
    };
    const mine: Running = {
      probe, src,
      loaded: () => {
        if (!current()) return;
        done();
        this.shown = true;
        if (!probe) return;
        this.el.src = src;
        // The element holds the picture now. A detached probe keeps its
        // decoded picture until the script heap is next collected, which a
        // long scroll of hundreds of tiles does not wait for: it lets go as
        // soon as the element has asked for the picture, and only then goes
        // to the next attempt.
        setTimeout(() => {
          probe.src = BLANK;
          giveBack(probe, maker);
        }, 0);
      },
      failed: () => {
        if (current()) failed();
      },
    };
    this.ticket = ticket;
    this.attempt = mine;
    this.attemptTimer = setTimeout(() => {
      if (!current()) return;
      if (probe) {
        probe.onload = probe.onerror = null;
        probe.src = BLANK; // stops the request
      }
      failed();
    }, attemptTimeoutMs);
    if (probe) {
      probe.onload = mine.loaded;
      probe.onerror = mine.failed;
      probe.src = src;
    } else this.el.src = src;
  }

  private abandon(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.attemptTimer) clearTimeout(this.attemptTimer);
    this.attemptTimer = null;
    const attempt = this.attempt;
    const ticket = this.ticket;
    this.attempt = null;
    this.ticket = null;
    if (ticket) release(ticket);
    if (attempt?.probe) {
      const probe = attempt.probe;
      probe.onload = probe.onerror = null;
      probe.src = BLANK; // stops the request
      giveBack(probe, this.maker);
    } else if (attempt) {
      // The element's own request stops with a blank in its place.
      this.el.src = BLANK;
      this.shown = false;
    }
  }
}

export function lazyImage(el: HTMLImageElement, url: string) {
  const loader = new Loader(el, url);
  return {
    update: (next: string) => loader.update(next),
    destroy: () => loader.destroy(),
  };
}

// Every waiting picture tries again at once: after start-up settles,
// whenever the window comes back from the background and whenever the
// photo list brings news.
export function askAllAgain(): void {
  for (const l of loaders) l.askAgain();
}
