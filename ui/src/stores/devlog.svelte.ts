// The developer log as the page sees it: its own failures and the back
// end's records, which the developer-log panel polls in.

import { appendCapped, countByLevel, lineText, newerThan, visibleLines, type DevLogLine, type LogLevel } from "../lib/devlog";
import type { DevLogRecord } from "../lib/types";

class DevLogStore {
  open = $state(false);
  lines = $state.raw<DevLogLine[]>([]);
  show = $state<Record<LogLevel, boolean>>({ error: true, warn: true, info: true, debug: false, trace: false });
  seq = $state(0);
  pollError = $state<string | null>(null);
  #next = 1;

  // A line of the page's own.
  append(level: LogLevel, target: string, message: string): void {
    const at = globalThis.performance?.now() ?? Date.now();
    this.lines = appendCapped(this.lines, [{ id: this.#next++, source: "app", at, level, target, message }]);
  }

  // Records polled from the back end with dev_log.
  // Only records above the store's seq are taken, so an answer that
  // overlaps one already taken (a slow back end, a poll sent twice) adds no
  // line twice.
  take(records: readonly DevLogRecord[]): void {
    const fresh = newerThan(records, this.seq);
    if (!fresh.length) return;
    const added = fresh.map((r) => ({
      id: this.#next++, source: "core" as const, at: r.at_ms, level: r.level, target: r.target, message: r.message,
    }));
    this.seq = fresh.reduce((m, r) => Math.max(m, r.seq), this.seq);
    this.lines = appendCapped(this.lines, added);
  }

  clear(): void {
    this.lines = [];
  }

  get visible(): DevLogLine[] {
    return visibleLines(this.lines, this.show);
  }

  get counts(): Record<LogLevel, number> {
    return countByLevel(this.lines);
  }

  get text(): string {
    return this.visible.map(lineText).join("\n");
  }
}

export const devLogStore = new DevLogStore();
