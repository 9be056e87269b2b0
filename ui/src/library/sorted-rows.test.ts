import { describe, expect, it } from "vitest";
import { sortPhotos, type Sort } from "./filters";
import { row } from "./fixture";
import { nameRuns, SortedRows, sortedRows } from "./sorted-rows";
import { idsOf } from "./shown";
import { PhotoTable } from "../lib/photo-table";
import type { Grade } from "../lib/vocab";
import type { PhotoRow } from "../lib/types";

const L = "en-GB";
const sorts: Sort[] = (["taken", "name", "grade"] as const).flatMap((key) => (["asc", "desc"] as const).map((dir) => ({ key, dir })));

const pick = <T,>(r: () => number, xs: readonly T[]) => xs[Math.floor(r() * xs.length)];

// A small random source that gives the same tables on every run.
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = Math.imul(s ^ (s >>> 15), 1 | s);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 2 ** 32;
  };
}

// Photographs whose values collide often: names from a few pieces (case,
// accents, leading zeros, long runs of digits, a digit or a letter first),
// capture times and scores from short lists, some missing.
function photos(n: number, seed: number): PhotoRow[] {
  const r = random(seed);
  const pick = <T,>(xs: readonly T[]) => xs[Math.floor(r() * xs.length)];
  const words = ["IMG_", "img_", "DSC", "dsc ", "Été", "ete", "a", "B", "_", " ", "x-", ""];
  const numbers = ["1", "2", "10", "002", "0010", "99999999999999999999", "100000000000000000000", "0", "7"];
  const grades: (Grade | null)[] = [null, "reject", "poor", "good", "perfect"];
  const scores = [0, 3, 40, 40.5, 198.75, 199, 199.5, 250, -5];
  const ids = new Set<number>();
  while (ids.size < n) ids.add(1 + Math.floor(r() * n * 4));
  return [...ids].map((id) => {
    const name = Array.from({ length: 1 + Math.floor(r() * 4) }, () => (r() < 0.5 ? pick(words) : pick(numbers))).join("") + pick(["", ".jpg", ".CR2"]);
    return row(id, {
      name, pair_key: `/c/${name}`,
      captured_at: r() < 0.15 ? null : pick([5, 6, 6.5, 100, 1e9, -3]),
      grade: pick(grades), quality_score: pick(scores),
    });
  });
}

describe("the sorted rows", () => {
  it.each([1, 2, 3, 4, 5])("are the photographs' own sort over a random table (seed %i), every key in both directions", (seed) => {
    const list = photos(300, seed);
    const t = PhotoTable.from(list);
    const records = t.rowsInOrder();
    for (const s of sorts) {
      expect(idsOf(t, sortedRows(t, s, L)), `${s.key} ${s.dir}`).toEqual(sortPhotos(records, s, L).map((p) => p.id));
    }
  });

  it("order names that begin with a character the collator passes over", () => {
    const list = photos(300, 6);
    for (const [k, name] of [[3, "\u0007a"], [40, "\u0301IMG_2"], [41, "\u0007"], [42, "\u0301IMG_002.jpg"]] as const) {
      list[k] = { ...list[k], name, pair_key: `/c/${name}` };
    }
    const t = PhotoTable.from(list);
    for (const s of sorts.filter((s) => s.key === "name")) {
      expect(idsOf(t, sortedRows(t, s, L)), s.dir).toEqual(sortPhotos(t.rowsInOrder(), s, L).map((p) => p.id));
    }
  });

  // Names from pieces a file name has: cases and accents the collator holds
  // equal, digits with leading zeros and of sixteen and more, runs that end
  // a name early, empty names, equal names; and, in the second family,
  // runs that hold another script's digits or a digit-like sign, which the
  // collator sets among the digits. (There each run of digits is one digit:
  // with longer ones the comparison goes round in circles, "001" before
  // "٠٠٧" by the collator, "٠٠٧" before "1" likewise, and "1" equal to
  // "001" by value, and no order keeps it.)
  const plainPieces = ["IMG_", "img_", "Img", "DSC", "dsc ", "Été", "ete", "ÉTÉ-", "straße", "STRASSE", "a", "B", "_", " ", ".", "x-", "ǅ", "😀", "\u0301", ""];
  const digitLike = ["٣", "٠٠٧", "²", "½", "Ⅻ", "①", "IMG_٣"];
  const numberPieces = ["0", "1", "2", "9", "10", "002", "0010", "999999999999999", "1000000000000000", "0000000000000001000000000000000", "99999999999999999999", "12345678901234567"];
  const plainPart = (r: () => number) => (r() < 0.5 ? pick(r, plainPieces) : pick(r, numberPieces));
  const otherPart = (r: () => number) => pick(r, [...plainPieces, ...digitLike].filter((p) => p)) + pick(r, ["", "0", "1", "3", "9"]);
  const randomNames = (n: number, seed: number, part: (r: () => number) => string) => {
    const r = random(seed);
    const names: string[] = [];
    for (let k = 0; k < n; k++) {
      // One in ten the name of an earlier photograph again.
      if (names.length && r() < 0.1) names.push(pick(r, names));
      else names.push(Array.from({ length: Math.floor(r() * 5) }, () => part(r)).join(""));
    }
    return names;
  };
  it.each([
    ["plain names", plainPart, 21, true],
    ["plain names", plainPart, 22, true],
    ["names with digits of other scripts", otherPart, 23, false],
    ["names with digits of other scripts", otherPart, 24, false],
  ])("order %s as the comparison of names does (seed %i), ungraded and undated ones last", (_, part, seed, asRuns) => {
    const r = random(seed);
    const list = randomNames(400, seed, part).map((name, k) =>
      row(3 * k + 1 + Math.floor(r() * 3), { name, pair_key: `/c/${name}`, grade: r() < 0.2 ? null : "good", captured_at: r() < 0.2 ? null : Math.floor(r() * 9) }));
    const t = PhotoTable.from(list);
    // Plain names are read as runs of numbers; the others are compared.
    expect(nameRuns(t, L) !== null).toBe(asRuns);
    for (const s of sorts) {
      expect(idsOf(t, sortedRows(t, s, L)), `${s.key} ${s.dir}`).toEqual(sortPhotos(t.rowsInOrder(), s, L).map((p) => p.id));
    }
  });

  it("keep each key's order only while its values stand, through grades, times, names and new rows", () => {
    const list = photos(200, 9);
    const t = PhotoTable.from(list);
    const keeper = new SortedRows();
    const agrees = (why: string) => {
      for (const s of sorts) {
        expect(idsOf(t, keeper.of(t, s, L)), `${why}: ${s.key} ${s.dir}`).toEqual(sortPhotos(t.rowsInOrder(), s, L).map((p) => p.id));
      }
    };
    agrees("at first");
    const kept = keeper.of(t, { key: "name", dir: "desc" }, L);
    keeper.of(t, { key: "name", dir: "asc" }, L);
    t.patch(0, { labels: [4] });
    expect(keeper.of(t, { key: "name", dir: "desc" }, L), "a label moves no name").toEqual(kept);
    t.patch(3, { grade: t.grade(3) === "perfect" ? "reject" : "perfect" });
    agrees("after a grade");
    const [a, b] = [t.row(5), t.row(6)];
    t.apply({ photos: [{ ...a, captured_at: 1e12, name: "zzz", pair_key: "/c/zzz" }, { ...b, captured_at: null }], removed: [], app_grades: [] });
    agrees("after a time and a name");
    t.apply({ photos: [row(1_000_000, { name: "0", pair_key: "/c/0", captured_at: 6, grade: "good", quality_score: 40 })], removed: [t.id(2)], app_grades: [] });
    agrees("after a row came and one went");
  });

  it.each([
    ["scores below zero, whose values fall among a lower grade's", (s: number) => s],
    ["no score below zero", (s: number) => Math.abs(s)],
  ])("follow grades given while sorted by grade (%s), a few at a time, in a batch too long to note, and from the catalogue", (_, score) => {
    const r = random(17);
    const t = PhotoTable.from(photos(300, 5).map((p) => ({ ...p, quality_score: score(p.quality_score) })));
    const keeper = new SortedRows();
    const grades: (Grade | null)[] = [null, "reject", "poor", "good", "perfect"];
    const give = (n: number) => {
      for (let k = 0; k < n; k++) t.patch(Math.floor(r() * t.size), { grade: grades[Math.floor(r() * grades.length)] });
    };
    const agrees = (why: string) => {
      for (const dir of ["asc", "desc"] as const) {
        const s: Sort = { key: "grade", dir };
        expect(idsOf(t, keeper.of(t, s, L)), `${why}, ${dir}`).toEqual(sortPhotos(t.rowsInOrder(), s, L).map((p) => p.id));
      }
    };
    agrees("at first");
    for (let round = 0; round < 30; round++) {
      give(1 + Math.floor(r() * 4));
      agrees(`after round ${round}`);
    }
    give(5000);
    agrees("after a batch longer than the table notes");
    const [a, b] = [t.row(7), t.row(8)];
    t.apply({ photos: [{ ...a, grade: a.grade === "good" ? "poor" : "good" }, { ...b, grade: null }], removed: [], app_grades: [] });
    agrees("after the catalogue's rows");
    t.apply({ photos: [{ ...a, quality_score: 199.25 }], removed: [], app_grades: [] });
    give(3);
    agrees("after a score and grades");
  });
});
