import { afterAll, describe, expect, it } from "vitest";
import {
  axisTop, bucketLabel, calendarMonths, countText, heatLevel, heatThresholds, percentText, rejectedLine, ringArcs, ringCircumference,
} from "./overview";
import * as o from "./overview";
import { row } from "./fixture";
import type { PhotoLabel, PhotoRow } from "../lib/types";

// The counts over a list of records, as the overview takes them: rows of
// the photo table.
type List = readonly PhotoRow[];
const tally = (l: List) => o.tally(o.scopeOf(l));
const editedParts = (l: List) => o.editedParts(o.scopeOf(l));
const timeline = (l: List) => o.timeline(o.scopeOf(l));
const shootingDays = (l: List, locale: string) => o.shootingDays(o.scopeOf(l), locale);
const gradeColumns = (l: List) => o.gradeColumns(o.scopeOf(l));
const valueBars = (l: List, f: "camera" | "lens") => o.valueBars(o.scopeOf(l), f);
const labelBars = (l: List, lib: readonly PhotoLabel[]) => o.labelBars(o.scopeOf(l), lib);
const folderTable = (l: List, selected: string | null, locale: string) => o.folderTable(o.scopeOf(l), selected, locale);

const L = "en-GB";
const DAY = 86_400;
const t0 = Date.UTC(2024, 4, 1) / 1000; // Wednesday 1 May 2024, 00:00 UTC

describe("percentages and counts", () => {
  it.each([
    [3, 3, "100%"], [996, 1000, "99%"], [0, 0, "–"], [1, 3, "33%"], [0, 5, "0%"], [1, 200, "1%"],
  ])("%d of %d reads %s", (a, b, t) => expect(percentText(a, b)).toBe(t));

  it.each([[999, "999"], [1000, "1K"], [1500, "1.5K"], [2000, "2K"], [12_340, "12.3K"]])("count %d reads %s", (n, t) => expect(countText(n)).toBe(t));

  it("rejected photos count neither as left to edit nor as edited or exported", () => {
    const list = [row(1, { has_edit: true, exported: true }), row(2, { grade: "reject", has_edit: true, exported: true }), row(3)];
    expect(tally(list)).toEqual({ photos: 3, toEdit: 2, edited: 1, exported: 1 });
  });

  it("splits the edited photos by who edited them", () => {
    const list = [row(1, { has_edit: true, edit_source: "user" }), row(2, { has_edit: true, edit_source: "propagated" }),
      row(3, { has_edit: true, edit_source: "propagated", grade: "reject" }), row(4)];
    expect(editedParts(list)).toEqual({ byHand: 1, sceneStyle: 1, notYet: 1 });
  });

  it("draws the ring's arcs one after another, with gaps only when more than one part shows", () => {
    const C = ringCircumference;
    const arcs = ringArcs([1, 1, 2]);
    expect(arcs.map((a) => +a.dash.toFixed(3))).toEqual([+(C / 4 - 2.5).toFixed(3), +(C / 4 - 2.5).toFixed(3), +(C / 2 - 2.5).toFixed(3)]);
    expect(arcs.map((a) => +a.offset.toFixed(3))).toEqual([0, -(C / 4).toFixed(3), -(C / 2).toFixed(3)].map(Number));
    expect(ringArcs([0, 5, 0]).map((a) => a.dash)).toEqual([0, C, 0]);
    expect(ringArcs([0, 0, 0]).map((a) => a.dash)).toEqual([0, 0, 0]);
  });

  it("the rejected line says how many grades the user set", () => {
    expect(rejectedLine(1, 4, 1)).toBe("25% of photos · 1 grade set by you");
    expect(rejectedLine(0, 0, 2)).toBe("– of photos · 2 grades set by you");
  });
});

describe("when they were taken", () => {
  const over = (days: number, n = 10) => Array.from({ length: n }, (_, i) => row(i + 1, { captured_at: t0 + Math.round((i * days * DAY) / (n - 1)) }));

  it("ten days give a day chart of ten columns", () => {
    const t = timeline(over(9))!;
    expect([t.unit, t.buckets.length, t.calendar]).toEqual(["day", 10, null]);
  });

  it("two hundred days give a calendar of about thirty weeks, Monday first", () => {
    const t = timeline(over(200))!;
    expect(t.unit).toBe("month");
    expect(t.calendar!.weeks.length).toBe(29); // Monday 29 April to Sunday 17 November
    expect(new Date(t.calendar!.weeks[0][0].day * DAY * 1000).getUTCDay()).toBe(1);
    const months = calendarMonths(t.calendar!, L);
    expect(months.slice(0, 6)).toEqual(["May", "", "", "", "Jun", ""]); // 1 May in the first week, 1 June in the fifth
  });

  it("draws at most 107 weeks", () => {
    expect(timeline(over(746))!.calendar!.weeks.length).toBe(107);
    expect(timeline(over(747))!.calendar).toBe(null);
  });

  it("two and a half years are a month chart without calendar; four years a year chart", () => {
    const t = timeline(over(912))!;
    expect([t.unit, t.calendar]).toEqual(["month", null]);
    expect(timeline(over(4 * 365 + 1))!.unit).toBe("year");
  });

  it("keeps empty buckets, leaves out rejects and counts the undated", () => {
    const list = [row(1, { captured_at: t0 }), row(2, { captured_at: t0 + 3 * DAY, has_edit: true }),
      row(3, { captured_at: t0 + DAY, grade: "reject" }), row(4), row(5, { grade: "reject" })];
    const t = timeline(list)!;
    expect(t.buckets.map((b) => [b.total, b.edited])).toEqual([[1, 0], [0, 0], [0, 0], [1, 1]]);
    expect(t.undated).toBe(1);
    expect(timeline([row(1)])).toBe(null);
  });

  it("heat levels of day totals 1, 1, 2, 5, 9", () => {
    const t = heatThresholds([9, 1, 5, 2, 1]);
    expect(t).toEqual([1, 2, 5]);
    expect([0, 1, 2, 5, 9].map((n) => heatLevel(n, t))).toEqual([0, 1, 2, 3, 4]);
  });

  it.each([[37, 50], [1200, 2000], [0, 1], [1, 1], [10, 10], [11, 20], [24, 25]])("largest %d: axis top %d", (n, top) => expect(axisTop(n)).toBe(top));

  it("labels buckets in the locale", () => {
    const day = Math.floor(t0 / DAY);
    expect(bucketLabel(day, "day", L, "axis")).toBe("1 May");
    expect(bucketLabel(day, "day", L, "tip")).toBe("1 May 2024");
    expect(bucketLabel(2024 * 12 + 4, "month", L, "axis")).toBe("May 24");
    expect(bucketLabel(2024 * 12 + 4, "month", L, "tip")).toBe("May 2024");
    expect(bucketLabel(2024, "year", L, "axis")).toBe("2024");
  });
});

describe("days are the camera's own, whatever the time zone", () => {
  const before = process.env.TZ;
  afterAll(() => {
    process.env.TZ = before;
  });
  // 00:30 on 2 May and 23:30 on 3 May, camera time.
  const list = [row(1, { captured_at: t0 + DAY + 1800 }), row(2, { captured_at: t0 + 3 * DAY - 1800 })];
  const read = () => {
    const t = timeline(list)!;
    return { days: shootingDays(list, L), labels: t.buckets.map((b) => bucketLabel(b.key, t.unit, L, "tip")) };
  };

  it("New York sees the same days as Greenwich", () => {
    process.env.TZ = "UTC";
    const utc = read();
    process.env.TZ = "America/New_York";
    expect(new Date((t0 + DAY + 1800) * 1000).getDate()).toBe(1); // the local clock would say 1 May
    expect(read()).toEqual(utc);
    expect(utc.days).toEqual({ count: 2, text: "2 May 2024 – 3 May 2024" });
    expect(utc.labels).toEqual(["2 May 2024", "3 May 2024"]);
  });
});

describe("grades and bars", () => {
  it("columns with their label", () => {
    const g = gradeColumns([row(1, { grade: "good" }), row(2, { grade: "good" }), row(3, { grade: "reject" }), row(4)]);
    expect(g.label).toBe("0 Perfect, 2 Good, 0 Poor, 1 Reject, 1 Not graded");
    expect(g.columns.map((c) => c.width)).toEqual([0, 100, 0, 50, 50]);
  });

  it("nine cameras: six bars and 3 others with 6", () => {
    const counts = [10, 8, 7, 6, 5, 4, 3, 2, 1];
    let id = 0;
    const list = counts.flatMap((n, i) => Array.from({ length: n }, () => row(++id, { camera: `Cam ${i}` })));
    const bars = valueBars(list, "camera");
    expect(bars.map((b) => [b.label, b.count])).toEqual([
      ["Cam 0", 10], ["Cam 1", 8], ["Cam 2", 7], ["Cam 3", 6], ["Cam 4", 5], ["Cam 5", 4], ["3 others", 6],
    ]);
    expect(bars[1].width).toBe(80);
  });

  it("unknown lenses, ties in first-seen order", () => {
    expect(valueBars([row(1, { lens: " " }), row(2, { lens: "B" }), row(3, { lens: null })], "lens").map((b) => [b.label, b.count]))
      .toEqual([["Unknown lens", 2], ["B", 1]]);
    expect(valueBars([row(1, { lens: "B" }), row(2, { lens: "A" })], "lens").map((b) => b.label)).toEqual(["B", "A"]);
  });

  it("labels carried by some photo, most first", () => {
    const lib = [{ id: 1, name: "A" }, { id: 2, name: "B" }, { id: 3, name: "C" }];
    expect(labelBars([row(1, { labels: [2] }), row(2, { labels: [2, 1] })], lib).map((b) => [b.label, b.count])).toEqual([["B", 2], ["A", 1]]);
  });
});

describe("by folder", () => {
  it("photos in /a/b/c and /a/b/d: the table starts inside /a/b with rows c and d", () => {
    const list = [row(1, { folder: "/a/b/c" }), row(2, { folder: "/a/b/d", has_edit: true }), row(3, { folder: "/a/b/d" })];
    const t = folderTable(list, null, L);
    expect(t.heading).toBe("By folder");
    expect(t.rows.map((r) => [r.label, r.tally.photos, r.tally.edited])).toEqual([["c", 1, 0], ["d", 2, 1]]);
  });

  it("a picked folder with photos of its own: its own row first, then its subfolders", () => {
    const list = [row(1, { folder: "/a/b" }), row(2, { folder: "/a/b/c" }), row(3, { folder: "/a/b/c/x" }), row(4, { folder: "/z" })];
    const t = folderTable(list, "/a/b", L);
    expect(t.heading).toBe("Subfolders");
    expect(t.rows.map((r) => [r.path, r.label, r.hasChildren, r.tally.photos])).toEqual([
      [null, "In this folder itself", false, 1], ["/a/b/c", "c", true, 2],
    ]);
  });

  it("counts the texts that name one folder as one", () => {
    const list = Array.from({ length: 9 }, (_, k) =>
      row(k + 1, { folder: k % 2 ? "/a/big/" : "/a/big", grade: k % 3 === 0 ? "reject" : null, has_edit: k % 4 === 1 }));
    list.push(row(10, { folder: "/a/small" }));
    const t = folderTable(list, null, L);
    expect(t.rows.map((r) => [r.label, r.tally.photos, r.tally.toEdit, r.tally.edited])).toEqual([["big", 9, 6, 2], ["small", 1, 1, 0]]);
  });

  // An archive's folders: years of 100 shoots each, a sibling whose name
  // starts with a year's, photos of a year's own, a RAW subfolder in every
  // seventh shoot and some shoots written with "\\" or a trailing "/". Each
  // expected tally is counted as the photographs are made.
  describe("an archive of many folders", () => {
    const years = ["2021", "2021-extra", "2022", "2023"];
    const list: PhotoRow[] = [];
    const expected = new Map<string, o.Tally>();
    const add = (folder: string, at: string[], n: number, offset: number) => {
      for (let k = 0; k < n; k++) {
        const reject = (k + offset) % 5 === 0;
        const edited = (k + offset) % 2 === 0;
        const exported = (k + offset) % 3 === 0;
        list.push(row(list.length + 1, { folder, grade: reject ? "reject" : "good", has_edit: edited, exported }));
        for (const path of at) {
          const e = expected.get(path) ?? { photos: 0, toEdit: 0, edited: 0, exported: 0 };
          e.photos++;
          if (!reject) {
            e.toEdit++;
            if (edited) e.edited++;
            if (exported) e.exported++;
          }
          expected.set(path, e);
        }
      }
    };
    years.forEach((y, yi) => {
      const year = `/p/${y}`;
      if (y === "2022") add(year, [year, `${year} itself`], 3, 0);
      for (let j = 1; j <= (y === "2021-extra" ? 2 : 100); j++) {
        const shoot = `${year}/shoot ${j}`;
        const spelled = j % 10 === 3 ? shoot.replace(/\//g, "\\") : j % 10 === 4 ? `${shoot}/` : shoot;
        add(spelled, [year, shoot, `${shoot} itself`], (j % 4) + 1, j + yi);
        if (j % 7 === 0) add(`${shoot}/raw`, [year, shoot, `${shoot}/raw`], 2, j);
      }
    });
    const of = (rows: o.FolderRow[]) => rows.map((r) => [r.path, r.label, r.hasChildren, r.tally]);

    it("the whole library's table has one row per year, each the sum of its shoots and nothing of a sibling that starts like it", () => {
      const t = folderTable(list, null, L);
      expect(of(t.rows)).toEqual(years.map((y) => [`/p/${y}`, y, true, expected.get(`/p/${y}`)]));
    });

    it("a year's table: its own photos, then its hundred shoots in numeric order, each with its RAW subfolder", () => {
      const t = folderTable(list, "/p/2022", L);
      expect(t.heading).toBe("Subfolders");
      const shoots = Array.from({ length: 100 }, (_, k) => {
        const path = `/p/2022/shoot ${k + 1}`;
        return [path, `shoot ${k + 1}`, (k + 1) % 7 === 0, expected.get(path)];
      });
      expect(of(t.rows)).toEqual([[null, "In this folder itself", false, expected.get("/p/2022 itself")], ...shoots]);
    });

    it("a shoot's table: its own photos, then its RAW subfolder", () => {
      const shoot = "/p/2023/shoot 14";
      expect(of(folderTable(list, shoot, L).rows)).toEqual([
        [null, "In this folder itself", false, expected.get(`${shoot} itself`)], [`${shoot}/raw`, "raw", false, expected.get(`${shoot}/raw`)],
      ]);
    });
  });

  it("a folder without subfolders has no rows", () => {
    expect(folderTable([row(1, { folder: "/a/b" }), row(2, { folder: "/q" })], "/a/b", L).rows).toEqual([]);
  });
});
