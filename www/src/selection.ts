// Which rows are selected, by index in the current order, as file managers
// do it: a click selects one row, ctrl-click adds or removes one, shift-click
// selects the range from the anchor (ctrl-shift adds the range). The
// keyboard moves a cursor the same way.

export class Selection {
  private chosen = new Set<number>();
  anchor = -1;
  cursor = -1;

  clear(): void {
    this.chosen.clear();
    this.anchor = -1;
    this.cursor = -1;
  }

  has(index: number): boolean {
    return this.chosen.has(index);
  }

  get size(): number {
    return this.chosen.size;
  }

  indices(): number[] {
    return [...this.chosen].sort((a, b) => a - b);
  }

  // One click (or one key press) on a row.
  pick(index: number, opts: { toggle?: boolean; range?: boolean }): void {
    if (opts.range && this.anchor >= 0) {
      if (!opts.toggle) this.chosen.clear();
      const [from, to] = this.anchor <= index ? [this.anchor, index] : [index, this.anchor];
      for (let i = from; i <= to; i++) this.chosen.add(i);
    } else if (opts.toggle) {
      if (this.chosen.has(index)) this.chosen.delete(index);
      else this.chosen.add(index);
      this.anchor = index;
    } else {
      this.chosen.clear();
      this.chosen.add(index);
      this.anchor = index;
    }
    this.cursor = index;
  }

  all(total: number): void {
    this.chosen.clear();
    for (let i = 0; i < total; i++) this.chosen.add(i);
    this.anchor = 0;
  }

  // Sets exactly these indices (the address names the selection).
  set(indices: number[]): void {
    this.chosen = new Set(indices);
    this.anchor = indices.length ? indices[0] : -1;
    this.cursor = this.anchor;
  }
}
