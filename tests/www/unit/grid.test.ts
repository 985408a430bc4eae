// The permission grid's state: what the dialog's boxes, mode fields and
// "set" parameter are drawn from.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as g from "../../../www/src/grid";

test("one entry: its mode, unchanged until a box is clicked", () => {
  const grid = g.gridOf([0o4754]);
  assert.deepEqual(grid.bits, ["set", "set", "set", "set", "clear", "set", "set", "clear", "clear"]);
  assert.deepEqual(grid.specials, ["set", "clear", "clear"]);
  assert.equal(g.modeOf(grid), 0o4754);
  assert.equal(g.changed(grid), false);
  assert.equal(g.modeParam(grid), "-1");
  const edited = g.clickBit(grid, 4); // group write
  assert.equal(g.modeOf(edited), 0o4774);
  assert.equal(g.modeParam(edited), "4774");
  assert.equal(g.modeParam(g.clickBit(edited, 4)), "-1", "clicked back: nothing to change");
  assert.equal(g.modeOf(grid), 0o4754, "the state clicked is left as it was");
  assert.equal(g.modeParam(g.clickSpecial(grid, 0)), "0754");
});

test("several entries: mixed boxes cycle through keep, special bits stay", () => {
  const grid = g.gridOf([0o644, 0o600, 0o2640]);
  assert.deepEqual(grid.bits, ["set", "set", "clear", "keep", "clear", "clear", "keep", "clear", "clear"]);
  assert.deepEqual(grid.specials, ["clear", "keep", "clear"]);
  assert.equal(g.modeOf(grid), null);
  assert.equal(g.modeParam(grid), "-1:-1:-1:-1:-1:-1:-1:-1:-1");
  const cycle: string[] = [];
  let state = grid;
  for (let i = 0; i < 3; i++) cycle.push((state = g.clickBit(state, 3)).bits[3]);
  assert.deepEqual(cycle, ["set", "clear", "keep"], "a mixed box");
  cycle.length = 0;
  state = grid;
  for (let i = 0; i < 3; i++) cycle.push((state = g.clickBit(state, 0)).bits[0]);
  assert.deepEqual(cycle, ["clear", "set", "clear"], "a box all entries agree on");
  assert.equal(g.modeParam(g.clickBit(grid, 3)), "1:1:0:1:0:0:-1:0:0");
  assert.equal(g.clickSpecial(grid, 0), grid);
});

test("a typed mode: the grid follows, or the reason it cannot", () => {
  const cases: { modes: number[]; mode: number | null; result: number | string | null }[] = [
    { modes: [0o644], mode: 0o750, result: 0o750 },
    { modes: [0o644], mode: 0o4750, result: 0o4750 },
    { modes: [0o644], mode: null, result: "perm.octalInvalid" },
    { modes: [0o644, 0o600], mode: 0o750, result: 0o750 },
    { modes: [0o644, 0o600], mode: 0o2750, result: "perm.specialsMany" },
    // Several entries with mixed special bits keep them: no whole mode.
    { modes: [0o644, 0o4600], mode: 0o750, result: null },
  ];
  for (const c of cases) {
    const next = g.typed(g.gridOf(c.modes), c.mode, "perm.octalInvalid");
    const got = "error" in next ? next.error : g.modeOf(next.grid);
    assert.equal(got, c.result, JSON.stringify(c));
  }
});

test("each class in words: mixed as it started, kept once touched", () => {
  const grid = g.gridOf([0o640, 0o600]);
  assert.equal(g.classWordsKey(grid, 0, false), "access.file.readWrite");
  assert.equal(g.classWordsKey(grid, 1, false), "perm.mixedWords");
  assert.equal(g.classWordsKey(grid, 2, true), "access.none");
  const touched = g.clickBit(grid, 4); // group write, group read still mixed
  assert.equal(g.classWordsKey(touched, 1, false), "perm.keepWords");
  assert.equal(g.classWordsKey(g.clickBit(grid, 3), 1, false), "access.file.readOnly");
});
