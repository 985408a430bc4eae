// What Apply will change on one entry: from its values now to the dialog's.
import assert from "node:assert/strict";
import { test } from "node:test";
import { applyChanges } from "../../../www/src/apply_preview";
import * as g from "../../../www/src/grid";

const now = { mode: 0o100644, owner: "alice", group: "staff" };
const grid = g.gridOf([now.mode]);

test("each value that changes, and nothing else", () => {
  const cases: { name: string; grid: g.Grid; owner?: string; group?: string; want: [string, string, string][] }[] = [
    { name: "nothing asked", grid, want: [] },
    { name: "a box clicked and back", grid: g.clickBit(g.clickBit(grid, 4), 4), want: [] },
    { name: "a box", grid: g.clickBit(grid, 4), want: [["mode", "rw-r--r--", "rw-rw-r--"]] },
    { name: "a typed mode", grid: g.withMode(grid, 0o640), want: [["mode", "rw-r--r--", "rw-r-----"]] },
    { name: "a special bit", grid: g.clickSpecial(grid, 2), want: [["mode", "rw-r--r--", "rw-r--r-T"]] },
    // Typed back to the mode the entry has: no change to name.
    { name: "typed as it is", grid: g.withMode(g.clickBit(grid, 0), 0o644), want: [] },
    { name: "the owner", grid, owner: "bob", want: [["owner", "alice", "bob"]] },
    { name: "the same owner chosen", grid, owner: "alice", group: "staff", want: [] },
    {
      name: "all three",
      grid: g.withMode(grid, 0o600),
      owner: "bob",
      group: "wheel",
      want: [["mode", "rw-r--r--", "rw-------"], ["owner", "alice", "bob"], ["group", "staff", "wheel"]],
    },
  ];
  for (const c of cases) {
    const got = applyChanges(now, { grid: c.grid, owner: c.owner ?? null, group: c.group ?? null });
    assert.deepEqual(got.map((x) => [x.what, x.from, x.to]), c.want, c.name);
  }
});
