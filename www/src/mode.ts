// Permission bits and their three spellings: the grid of nine checkboxes plus
// the three special bits, the four-digit octal number and the nine letters.
// Pure functions only, so that every conversion can be checked in isolation.

export type Bit = "set" | "clear" | "keep";

export const classes = ["owner", "group", "others"] as const;
export const rights = ["read", "write", "execute"] as const;
export type ClassName = (typeof classes)[number];
export type RightName = (typeof rights)[number];

// Bit value of (class, right): owner read is 0o400, others execute 0o001.
export function bitOf(cls: ClassName, right: RightName): number {
  return (4 >> rights.indexOf(right)) << (3 * (2 - classes.indexOf(cls)));
}

export const specialBits = { setuid: 0o4000, setgid: 0o2000, sticky: 0o1000 } as const;
export type SpecialName = keyof typeof specialBits;

export function toOctal(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(4, "0");
}

// "755", "0755" and "4755" are accepted; anything else is null.
export function parseOctal(text: string): number | null {
  const trimmed = text.trim();
  // Three or four digits: a field being typed or erased passes through one
  // and two ("0", "06"), which must not read as modes 0000 and 0006.
  if (!/^[0-7]{3,4}$/.test(trimmed)) return null;
  return parseInt(trimmed, 8);
}

// rwxr-xr-x, with s/S in the owner's and group's execute place for set-id
// and t/T in the others' for sticky (upper case: without execute).
export function toText(mode: number): string {
  let text = "";
  for (const cls of classes) {
    text += mode & bitOf(cls, "read") ? "r" : "-";
    text += mode & bitOf(cls, "write") ? "w" : "-";
    const x = (mode & bitOf(cls, "execute")) !== 0;
    const special =
      cls === "owner" ? mode & specialBits.setuid : cls === "group" ? mode & specialBits.setgid : mode & specialBits.sticky;
    const letter = cls === "others" ? "t" : "s";
    text += special ? (x ? letter : letter.toUpperCase()) : x ? "x" : "-";
  }
  return text;
}

export function parseText(text: string): number | null {
  const t = text.trim();
  if (!/^[r-][w-][xsS-][r-][w-][xsS-][r-][w-][xtT-]$/.test(t)) return null;
  let mode = 0;
  classes.forEach((cls, i) => {
    const part = t.slice(3 * i, 3 * i + 3);
    if (part[0] === "r") mode |= bitOf(cls, "read");
    if (part[1] === "w") mode |= bitOf(cls, "write");
    if ("xst".includes(part[2])) mode |= bitOf(cls, "execute");
    if ("sStT".includes(part[2])) {
      mode |= cls === "owner" ? specialBits.setuid : cls === "group" ? specialBits.setgid : specialBits.sticky;
    }
  });
  return mode;
}

// The state of one checkbox across several entries: set where all have it,
// clear where none has it, keep (mixed) where they differ.
export function bitAcross(modes: number[], bit: number): Bit {
  const count = modes.filter((m) => (m & bit) !== 0).length;
  return count === modes.length ? "set" : count === 0 ? "clear" : "keep";
}

// The nine-part form of "set" for several items: owner rwx, group rwx,
// others rwx; 1 sets, 0 clears, -1 keeps each item's own bit.
export function ninePart(states: Bit[]): string {
  if (states.length !== 9) throw new Error("nine states expected");
  return states.map((s) => (s === "set" ? "1" : s === "clear" ? "0" : "-1")).join(":");
}

// What the nine-part form does to one entry's mode: the service computes
// each entry from its own mode, special bits untouched.
export function applyNinePart(mode: number, states: Bit[]): number {
  let out = mode;
  let i = 0;
  for (const cls of classes) {
    for (const right of rights) {
      const bit = bitOf(cls, right);
      if (states[i] === "set") out |= bit;
      else if (states[i] === "clear") out &= ~bit;
      i++;
    }
  }
  return out;
}

// The next state of a three-state checkbox: set and clear alternate, and keep
// joins the cycle only where the entries started out mixed.
export function nextBit(current: Bit, startedMixed: boolean): Bit {
  if (current === "keep") return "set";
  if (current === "set") return "clear";
  return startedMixed ? "keep" : "set";
}

// A message key for one class's access in plain words.
export function accessKey(mode: number, cls: ClassName, isFolder: boolean): string {
  const r = (mode & bitOf(cls, "read")) !== 0;
  const w = (mode & bitOf(cls, "write")) !== 0;
  const x = (mode & bitOf(cls, "execute")) !== 0;
  if (isFolder) {
    if (!x) return r ? "access.folder.listOnly" : w ? "access.folder.noAccessWrite" : "access.none";
    if (r && w) return "access.folder.full";
    if (r) return "access.folder.readOnly";
    return w ? "access.folder.passWrite" : "access.folder.passOnly";
  }
  if (r && w) return x ? "access.file.readWriteRun" : "access.file.readWrite";
  if (r) return x ? "access.file.readRun" : "access.file.readOnly";
  if (w) return x ? "access.file.writeRun" : "access.file.writeOnly";
  return x ? "access.file.runOnly" : "access.none";
}
