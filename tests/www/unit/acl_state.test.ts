// The ACL editor's pure rules: the mask's effect, the request built from
// the edited tables, the presets and what a mode change does to an ACL.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as s from "../../../www/src/acl_state";

const entry = (tag: s.Tag, perm: string, name?: string, id?: number): s.AclEntry => ({ tag, perm, name, id });

// u::rw-, u:bob:rw-, g::r--, g:staff:r-x, m::r--, o::---
const extended = s.tableOf([
  entry("user_obj", "rw-", "alice", 1001),
  entry("user", "rw-", "bob", 1002),
  entry("group_obj", "r--", "users", 100),
  entry("group", "r-x", "staff", 50),
  entry("mask", "r--"),
  entry("other", "---"),
]);
const plain = s.tableOf([entry("user_obj", "rwx", "alice", 1001), entry("group_obj", "r-x", "users", 100), entry("other", "r-x")]);
const rowOf = (t: s.Table, key: string) => t.rows.find((r) => s.rowKey(r) === key)!;

test("the stored mask greys what it takes away, and the owner and other are never limited", () => {
  const cases: [string, string[]][] = [
    ["user_obj:", []],
    ["user:bob", ["write"]],
    ["group_obj:", []],
    ["group:staff", ["execute"]],
    ["other:", []],
  ];
  for (const [key, lost] of cases) assert.deepEqual(s.effectiveOf(extended, rowOf(extended, key)).lost, lost, key);
  assert.deepEqual(s.maskInForce(plain), null);
});

test("a change lets the mask become the union again; a mask set by hand stays", () => {
  const i = extended.rows.findIndex((r) => r.name === "bob");
  const edited = s.setRight(extended, i, "execute", true);
  assert.equal(s.permText(s.maskInForce(edited)!), "rwx");
  assert.deepEqual(s.effectiveOf(edited, rowOf(edited, "user:bob")).lost, []);
  const masked = s.setRight(s.setMask(extended, s.parsePerm("r--")), i, "execute", true);
  assert.deepEqual(s.effectiveOf(masked, rowOf(masked, "user:bob")).lost, ["write", "execute"]);
  // A named entry added to a plain mode brings a mask with it.
  const added = s.addRow(plain, "user", "bob", 1002, s.parsePerm("rw-"));
  assert.equal(s.permText(s.maskInForce(added)!), "rwx");
  assert.deepEqual(added.rows.map(s.rowKey), ["user_obj:", "user:bob", "group_obj:", "other:"]);
});

test("the request holds only what changed, as setfacl takes it", () => {
  const bob = extended.rows.findIndex((r) => r.name === "bob");
  const cases: { name: string; after: s.Table; want: s.SetRequest }[] = [
    { name: "nothing", after: extended, want: { modify: [], remove: [], removeAll: false, removeDefault: false } },
    {
      name: "a right and a new user",
      after: s.addRow(s.setRight(extended, bob, "write", false), "user", "carol", 1003, s.parsePerm("r--")),
      want: { modify: ["u:bob:r--", "u:carol:r--"], remove: [], removeAll: false, removeDefault: false },
    },
    {
      name: "a group removed, the mask set",
      after: s.setMask(s.removeRow(extended, "group:staff"), s.parsePerm("rw-")),
      want: { modify: ["m::rw-"], remove: ["g:staff"], removeAll: false, removeDefault: false },
    },
    {
      // The mask would stay and become the group bits: all goes, the base is written.
      name: "the last named entries removed",
      after: s.removeRow(s.removeRow(extended, "group:staff"), "user:bob"),
      want: { modify: ["u::rw-", "g::r--", "o::---"], remove: [], removeAll: true, removeDefault: false },
    },
  ];
  for (const c of cases) assert.deepEqual(s.request({ before: extended, after: c.after }, null), c.want, c.name);
});

test("default tables: started by copying, emptied to remove, edited by difference", () => {
  const none: s.Table = { rows: [], mask: null, maskMode: "stored" };
  const copied = s.copyTable(plain);
  assert.deepEqual(s.request({ before: plain, after: plain }, { before: none, after: copied }).modify, ["d:u::rwx", "d:g::r-x", "d:o::r-x"]);
  const emptied = { rows: [], mask: null, maskMode: "auto" as const };
  assert.deepEqual(s.request({ before: plain, after: plain }, { before: copied, after: emptied }), {
    modify: [],
    remove: [],
    removeAll: false,
    removeDefault: true,
  });
  const withBob = s.addRow(copied, "user", "bob", 1002, s.parsePerm("rwx"));
  assert.deepEqual(s.request({ before: plain, after: plain }, { before: copied, after: withBob }).modify, ["d:u:bob:rwx"]);
});

test("presets write the entries they show, execute as X", () => {
  const file = s.tableOf([entry("user_obj", "rw-"), entry("group_obj", "r--"), entry("other", "r--")]);
  const cases: { name: s.PresetName; table: s.Table; folder: boolean; access: string[]; defaults: string[] | null }[] = [
    { name: "private", table: extended, folder: true, access: ["user::rwx", "group::---", "other::---"], defaults: [] },
    { name: "private", table: file, folder: false, access: ["user::rw-", "group::---", "other::---"], defaults: null },
    {
      name: "team",
      table: plain,
      folder: true,
      access: ["user::rwx", "group::rwx", "other::---"],
      defaults: ["default:user::rwx", "default:group::rwx", "default:other::---"],
    },
    {
      name: "othersRead",
      table: extended,
      folder: false,
      access: ["user::rw-", "user:bob:rw-", "group::r--", "group:staff:r-x", "mask::rwx", "other::r--"],
      defaults: null,
    },
  ];
  for (const c of cases) {
    const p = s.preset(c.name, c.table, c.folder);
    assert.deepEqual(s.entriesText(p.access, ""), c.access, c.name);
    assert.deepEqual(p.defaults && s.entriesText(p.defaults, "default:"), c.defaults, c.name);
  }
  // "private" on an extended ACL clears it all, default ACL included.
  const priv = s.preset("private", extended, true);
  const req = s.request({ before: extended, after: priv.access }, { before: s.copyTable(extended), after: priv.defaults! });
  assert.deepEqual(req, { modify: ["u::rwx", "g::---", "o::---"], remove: [], removeAll: true, removeDefault: false });
});

test("a mode change makes the group bits the mask and names who loses what", () => {
  const effect = s.chmodEffect(extended, 0o640);
  assert.equal(s.permText(effect.mask), "r--");
  assert.deepEqual(
    effect.limited.map((l) => [s.rowKey(l.row), l.lost]),
    [
      ["user:bob", ["write"]],
      ["group:staff", ["execute"]],
    ],
  );
  assert.deepEqual(s.chmodEffect(extended, 0o670).limited, []);
});

test("a tree gets execute as X, and only in the rights", () => {
  const change: s.SetRequest = { modify: ["u:bob:rwx", "d:g:staff:r-x", "u:maxx:r--", "m::rwx"], remove: ["u:x"], removeAll: false, removeDefault: false };
  assert.deepEqual(s.treeChange(change), { ...change, modify: ["u:bob:rwX", "d:g:staff:r-X", "u:maxx:r--", "m::rwX"] });
});
