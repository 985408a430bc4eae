// The permission grid's state as one value: the nine boxes and the three
// special bits, what they were when the dialog opened, and which boxes
// started out mixed across the entries. Pure functions only: each edit
// gives a new state, and the dialog draws whatever state it holds.
import * as m from "./mode";

export const specialNames: m.SpecialName[] = ["setuid", "setgid", "sticky"];

export interface Grid {
  bits: m.Bit[]; // owner rwx, group rwx, others rwx
  specials: m.Bit[]; // setuid, setgid, sticky
  initialBits: m.Bit[];
  initialSpecials: m.Bit[];
  mixedAtStart: boolean[];
  // Several entries: the boxes cycle through "keep" where they started
  // mixed, and the special bits are not offered.
  many: boolean;
}

// The grid of these entries' modes: each box set where all have the bit,
// clear where none has it, mixed ("keep") where they differ.
export function gridOf(modes: number[]): Grid {
  const bits: m.Bit[] = [];
  for (const cls of m.classes) for (const right of m.rights) bits.push(m.bitAcross(modes, m.bitOf(cls, right)));
  const specials = specialNames.map((n) => m.bitAcross(modes, m.specialBits[n]));
  return {
    bits,
    specials,
    initialBits: [...bits],
    initialSpecials: [...specials],
    mixedAtStart: bits.map((s) => s === "keep"),
    many: modes.length > 1,
  };
}

// A click on one of the nine boxes: one entry's box toggles, several
// entries' box takes the three-state cycle.
export function clickBit(grid: Grid, index: number): Grid {
  const bits = [...grid.bits];
  bits[index] = grid.many ? m.nextBit(bits[index], grid.mixedAtStart[index]) : bits[index] === "set" ? "clear" : "set";
  return { ...grid, bits };
}

// A click on a special bit (one entry only: several keep their own).
export function clickSpecial(grid: Grid, index: number): Grid {
  if (grid.many) return grid;
  const specials = [...grid.specials];
  specials[index] = specials[index] === "set" ? "clear" : "set";
  return { ...grid, specials };
}

// The grid holding this mode, as typed in the octal or letter field. The
// special bits follow for one entry only.
export function withMode(grid: Grid, mode: number): Grid {
  const bits: m.Bit[] = [];
  for (const cls of m.classes) for (const right of m.rights) bits.push(mode & m.bitOf(cls, right) ? "set" : "clear");
  const specials = grid.many ? grid.specials : specialNames.map((n): m.Bit => (mode & m.specialBits[n] ? "set" : "clear"));
  return { ...grid, bits, specials };
}

// What a mode field's text gives: the grid holding it, or the message key
// of why it cannot (no mode; special bits with several entries).
export function typed(grid: Grid, mode: number | null, invalidKey: string): { grid: Grid } | { error: string } {
  if (mode === null) return { error: invalidKey };
  if (grid.many && mode > 0o777) return { error: "perm.specialsMany" };
  return { grid: withMode(grid, mode) };
}

// The whole mode the grid holds, or null while any box is mixed.
export function modeOf(grid: Grid): number | null {
  if (grid.bits.includes("keep") || grid.specials.includes("keep")) return null;
  let mode = 0;
  let i = 0;
  for (const cls of m.classes) for (const right of m.rights) if (grid.bits[i++] === "set") mode |= m.bitOf(cls, right);
  specialNames.forEach((n, k) => {
    if (grid.specials[k] === "set") mode |= m.specialBits[n];
  });
  return mode;
}

export function changed(grid: Grid): boolean {
  return grid.bits.some((s, i) => s !== grid.initialBits[i]) || grid.specials.some((s, i) => s !== grid.initialSpecials[i]);
}

// "set"'s mode: "-1" (one entry) or nine "keep" parts (several) when
// nothing changed, the octal mode for one entry, the nine-part form for
// several.
export function modeParam(grid: Grid): string {
  if (!changed(grid)) return grid.many ? m.ninePart(Array(9).fill("keep")) : "-1";
  if (grid.many) return m.ninePart(grid.bits);
  return m.toOctal(modeOf(grid)!);
}

// The message key of one class's access in words: mixed boxes read
// "Multiple" while they are as they started, "kept as each entry has it"
// once a mixed box was touched.
export function classWordsKey(grid: Grid, k: number, isFolder: boolean): string {
  const part = grid.bits.slice(3 * k, 3 * k + 3);
  if (part.includes("keep")) {
    return part.every((s, j) => s === grid.initialBits[3 * k + j]) ? "perm.mixedWords" : "perm.keepWords";
  }
  const cls = m.classes[k];
  let bits = 0;
  m.rights.forEach((right, j) => {
    if (part[j] === "set") bits |= m.bitOf(cls, right);
  });
  return m.accessKey(bits, cls, isFolder);
}
