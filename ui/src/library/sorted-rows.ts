// The library's rows in the sort's order, kept between changes of the
// photo list that leave every sort value as it was (a grade changes the
// order only when sorting by grade; a label never does).

import { CH_CAPTURED, CH_GRADE, CH_KEY, CH_SCORE, type PhotoTable } from "../lib/photo-table";
import type { Sort, SortKey } from "./filters";
import { sortedRows } from "./shown";

const readBy: Record<SortKey, number> = { taken: CH_CAPTURED, name: CH_KEY, grade: CH_GRADE | CH_SCORE };

export class SortedRows {
  #table: PhotoTable | null = null;
  #serial = -1;
  #sort: Sort | null = null;
  #locale = "";
  #rows: Int32Array = new Int32Array(0);

  of(t: PhotoTable, sort: Sort, locale: string): Int32Array {
    const same = t === this.#table && this.#sort?.key === sort.key && this.#sort.dir === sort.dir && this.#locale === locale;
    if (!same || t.changedSince(this.#serial, readBy[sort.key])) {
      this.#rows = sortedRows(t, sort, locale);
      this.#table = t;
      this.#sort = sort;
      this.#locale = locale;
    }
    this.#serial = t.serial;
    return this.#rows;
  }
}
