// Records shared by many slots of a batch's columns, each kept once, a slot
// holding its index: the bases and changes of a grade given to half a
// million photographs, the edits a pasted look replaced, are a handful of
// records (or one per photograph that had its own) and a number each.
export class Shared<T> {
  list: T[] = [];
  #index = new Map<T, number>();
  #last: T | undefined;
  #lastIndex = 0;
  add(v: T): number {
    // Most slots in a row share the record: no lookup for those.
    if (v === this.#last && this.list.length) return this.#lastIndex;
    let n = this.#index.get(v);
    if (n === undefined) {
      n = this.list.length;
      this.list.push(v);
      this.#index.set(v, n);
    }
    this.#last = v;
    this.#lastIndex = n;
    return n;
  }
}
