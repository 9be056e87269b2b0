import { fixed } from "./numbers";

// The developer log as the page keeps it: its own lines and the back end's
// records, newest last, at most 900 of them.

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace";
export const logLevels: readonly LogLevel[] = ["error", "warn", "info", "debug", "trace"];
export const maxLogLines = 900;

export interface DevLogLine {
  id: number;
  source: "app" | "core";
  at: number; // milliseconds
  level: string;
  target: string;
  message: string;
}

// The lines with `added` appended, the oldest dropped beyond the cap. A new
// array, so readers that compare the field see the change.
export function appendCapped(lines: readonly DevLogLine[], added: readonly DevLogLine[], cap = maxLogLines): DevLogLine[] {
  const all = lines.concat(added);
  return all.length > cap ? all.slice(all.length - cap) : all;
}

// One line as the panel copies it out:
// "    1.25  ERROR ui   set_grade: the photo is gone".
export function lineText(line: DevLogLine): string {
  const seconds = fixed(line.at / 1000, 2).padStart(8);
  const level = line.level.toUpperCase().padEnd(5);
  const source = line.source === "app" ? "ui " : "core";
  return `${seconds}  ${level} ${source}  ${line.target}: ${line.message}`;
}

export function countByLevel(lines: readonly DevLogLine[]): Record<LogLevel, number> {
  const counts: Record<LogLevel, number> = { error: 0, warn: 0, info: 0, debug: 0, trace: 0 };
  for (const l of lines) if (l.level in counts) counts[l.level as LogLevel]++;
  return counts;
}

export function visibleLines(lines: readonly DevLogLine[], show: Record<LogLevel, boolean>): DevLogLine[] {
  return lines.filter((l) => show[l.level as LogLevel] !== false);
}

// The records above `seq`, each once, in the order they came.
export function newerThan<T extends { seq: number }>(records: readonly T[], seq: number): T[] {
  const out: T[] = [];
  let top = seq;
  for (const r of records) {
    if (r.seq <= top) continue;
    out.push(r);
    top = r.seq;
  }
  return out;
}

// Following the newest line: on while the list's bottom is less than 24 px away.
export const followDistancePx = 24;
export const atBottom = (el: { scrollTop: number; clientHeight: number; scrollHeight: number }) =>
  el.scrollHeight - el.scrollTop - el.clientHeight < followDistancePx;

// A zoom report is wrong when the web view sits more than 0.01 off the factor asked for.
export const zoomWrong = (wanted: number, actual: number | null) => actual !== null && Math.abs(actual - wanted) > 0.01;
