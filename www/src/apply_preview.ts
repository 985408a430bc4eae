// What Apply will do to one entry, said before it is pressed: each value
// that changes, from what the entry has now to what the dialog holds
// ("rw-r--r--" to "rw-r-----", owner "alice" to "bob"). Only what changes
// is named; nothing, when nothing would change.
import * as g from "./grid";
import { toText } from "./mode";

export interface Change {
  what: "mode" | "owner" | "group";
  from: string;
  to: string;
}

// The entry as it is: its mode (as the folder listing gives it) and the
// names its owner and group are shown by.
export interface Current {
  mode: number;
  owner: string;
  group: string;
}

// The dialog as it stands: the grid, and the owner and group chosen
// (null: kept as shown).
export interface Asked {
  grid: g.Grid;
  owner: string | null;
  group: string | null;
}

export function applyChanges(current: Current, asked: Asked): Change[] {
  const out: Change[] = [];
  const mode = g.changed(asked.grid) ? g.modeOf(asked.grid) : null;
  const now = current.mode & 0o7777;
  if (mode !== null && mode !== now) out.push({ what: "mode", from: toText(now), to: toText(mode) });
  if (asked.owner && asked.owner !== current.owner) out.push({ what: "owner", from: current.owner, to: asked.owner });
  if (asked.group && asked.group !== current.group) out.push({ what: "group", from: current.group, to: asked.group });
  return out;
}
