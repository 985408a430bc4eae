// The ACL editor's tables as data: the rows of an access or default ACL,
// what the mask leaves of each, the request that turns the rows read into
// the rows edited, and the presets. Pure functions only (no page, no
// messages), so that each rule can be checked on its own.

export type Tag = "user_obj" | "user" | "group_obj" | "group" | "mask" | "other";

// One entry as TARN.Ondel.ACL answers it.
export interface AclEntry {
  tag: Tag;
  id?: number;
  name?: string | null;
  perm: string;
  effective?: string;
  masked?: boolean;
}

export interface Rights {
  read: boolean;
  write: boolean;
  execute: boolean;
}

// One row of a table: the mask is not a row, it is the table's own field.
export interface Row extends Rights {
  tag: Exclude<Tag, "mask">;
  name: string; // the account or group; for the owner and owning group shown only, "" for other
  id?: number;
}

// How the mask of a table is decided: as stored (nothing changed yet), as
// the service works it out again after a change (the union of the rights of
// named users, the owning group and named groups), or as the user set it.
export type MaskMode = "stored" | "auto" | "set";

export interface Table {
  rows: Row[];
  mask: Rights | null; // null: the ACL has no mask
  maskMode: MaskMode;
}

export const none: Rights = { read: false, write: false, execute: false };

export function parsePerm(perm: string): Rights {
  return { read: perm[0] === "r", write: perm[1] === "w", execute: perm[2] === "x" };
}

export function permText(r: Rights): string {
  return (r.read ? "r" : "-") + (r.write ? "w" : "-") + (r.execute ? "x" : "-");
}

export function sameRights(a: Rights, b: Rights): boolean {
  return a.read === b.read && a.write === b.write && a.execute === b.execute;
}

function union(list: Rights[]): Rights {
  return list.reduce((u, r) => ({ read: u.read || r.read, write: u.write || r.write, execute: u.execute || r.execute }), none);
}

function intersect(a: Rights, b: Rights): Rights {
  return { read: a.read && b.read, write: a.write && b.write, execute: a.execute && b.execute };
}

const rightsOf = (r: Rights): Rights => ({ read: r.read, write: r.write, execute: r.execute });

export function tableOf(entries: AclEntry[]): Table {
  const rows: Row[] = [];
  let mask: Rights | null = null;
  for (const e of entries) {
    if (e.tag === "mask") mask = parsePerm(e.perm);
    else rows.push({ tag: e.tag, name: e.name ?? (e.id !== undefined ? String(e.id) : ""), id: e.id, ...parsePerm(e.perm) });
  }
  return { rows, mask, maskMode: "stored" };
}

// Named users and named groups: the rows that make an ACL extended.
export function isNamed(row: Row): boolean {
  return row.tag === "user" || row.tag === "group";
}

// The rows the mask limits (named users, the owning group, named groups).
function underMask(row: Row): boolean {
  return row.tag === "user" || row.tag === "group" || row.tag === "group_obj";
}

// The mask as it will be once the table is applied.
export function maskInForce(t: Table): Rights | null {
  if (t.maskMode === "set") return t.mask;
  const needsMask = t.rows.some(isNamed) || t.mask !== null;
  if (!needsMask) return null;
  if (t.maskMode === "stored" && t.mask) return t.mask;
  return union(t.rows.filter(underMask).map(rightsOf));
}

// What a row's rights come to under the mask, and the rights it takes away.
export function effectiveOf(t: Table, row: Row): { effective: Rights; lost: (keyof Rights)[] } {
  const mask = maskInForce(t);
  if (!mask || !underMask(row)) return { effective: rightsOf(row), lost: [] };
  const effective = intersect(row, mask);
  const lost = (["read", "write", "execute"] as (keyof Rights)[]).filter((k) => row[k] && !effective[k]);
  return { effective, lost };
}

// A named row's key in the table: a user and a group may share a name.
export function rowKey(row: Row): string {
  return row.tag + ":" + (isNamed(row) ? row.name : "");
}

export function addRow(t: Table, tag: "user" | "group", name: string, id: number | undefined, rights: Rights = none): Table {
  if (t.rows.some((r) => r.tag === tag && r.name === name)) return t;
  const row: Row = { tag, name, id, ...rights };
  // Kept in the kernel's order: owner, named users, owning group, named groups, other.
  const order: Row["tag"][] = ["user_obj", "user", "group_obj", "group", "other"];
  const rows = [...t.rows, row].sort((a, b) => order.indexOf(a.tag) - order.indexOf(b.tag));
  return touched({ ...t, rows });
}

export function removeRow(t: Table, key: string): Table {
  return touched({ ...t, rows: t.rows.filter((r) => !isNamed(r) || rowKey(r) !== key) });
}

export function setRight(t: Table, index: number, right: keyof Rights, on: boolean): Table {
  const rows = t.rows.map((r, i) => (i === index ? { ...r, [right]: on } : r));
  return touched({ ...t, rows });
}

export function setMask(t: Table, mask: Rights): Table {
  return { ...t, mask, maskMode: "set" };
}

// A change to the rows lets the service work the mask out again, unless the
// user set it.
function touched(t: Table): Table {
  return t.maskMode === "set" ? t : { ...t, maskMode: "auto" };
}

// "Same as above": the default ACL made from the access rows.
export function copyTable(from: Table): Table {
  return { rows: from.rows.map((r) => ({ ...r })), mask: from.mask && { ...from.mask }, maskMode: from.maskMode === "set" ? "set" : "auto" };
}

// The owner, owning group and other of a table, each with no rights where
// the table lacks it: a default ACL started from nothing.
export function baseRows(from: Table): Row[] {
  return (["user_obj", "group_obj", "other"] as const).map((tag) => {
    const row = from.rows.find((r) => r.tag === tag);
    return { tag, name: row?.name ?? "", id: row?.id, ...(row ? rightsOf(row) : none) };
  });
}

function who(row: Row): string {
  const short = { user_obj: "u:", user: "u:", group_obj: "g:", group: "g:", other: "o:" }[row.tag];
  return short + (isNamed(row) ? row.name : "");
}

// The request that makes the stored ACL into the edited one: entries to
// write (as `setfacl -m` takes them), named entries to remove, and whether
// the default ACL goes. prefix is "" for the access ACL and "d:" for the
// default one.
export function diff(before: Table, after: Table, prefix: "" | "d:"): { modify: string[]; remove: string[] } {
  const modify: string[] = [];
  const remove: string[] = [];
  const had = new Map(before.rows.map((r) => [rowKey(r), r]));
  for (const row of after.rows) {
    const old = had.get(rowKey(row));
    if (!old || !sameRights(old, row)) modify.push(prefix + who(row) + ":" + permText(row));
  }
  const kept = new Set(after.rows.map(rowKey));
  for (const row of before.rows) if (isNamed(row) && !kept.has(rowKey(row))) remove.push(prefix + who(row));
  if (after.maskMode === "set" && after.mask && (!before.mask || !sameRights(before.mask, after.mask))) {
    modify.push(prefix + "m::" + permText(after.mask));
  }
  return { modify, remove };
}

export interface SetRequest {
  modify: string[];
  remove: string[];
  removeAll: boolean;
  removeDefault: boolean;
}

// The whole request of one entry's editor. A default table with no rows
// left means "no default ACL"; one started where there was none is written
// whole (the service would start it from the access ACL's base entries).
// An access table left without named entries, where the ACL had a mask, is
// written as "remove all, then these base entries": removing the named
// entries alone would leave the mask, which the kernel then makes the group
// bits, so the owning group would get the mask's rights instead of its own.
export function request(
  access: { before: Table; after: Table },
  defaults: { before: Table; after: Table } | null,
): SetRequest {
  const dropAll = access.before.mask !== null && access.before.rows.some(isNamed) && !access.after.rows.some(isNamed);
  if (dropAll) {
    const modify = access.after.rows.map((r) => who(r) + ":" + permText(r));
    // "remove all" takes the default ACL too: what stays of it is written again.
    const keptDefault = defaults ? defaults.after.rows : [];
    for (const r of keptDefault) modify.push("d:" + who(r) + ":" + permText(r));
    if (defaults?.after.maskMode === "set" && defaults.after.mask) modify.push("d:m::" + permText(defaults.after.mask));
    return { modify, remove: [], removeAll: true, removeDefault: false };
  }
  const a = diff(access.before, access.after, "");
  const out: SetRequest = { modify: a.modify, remove: a.remove, removeAll: false, removeDefault: false };
  if (!defaults) return out;
  if (defaults.after.rows.length === 0) {
    out.removeDefault = defaults.before.rows.length > 0;
    return out;
  }
  const d = diff(defaults.before, defaults.after, "d:");
  out.modify.push(...d.modify);
  out.remove.push(...d.remove);
  return out;
}

// The change as a folder's tree gets it: execute as X, so that files get
// it only where they have an execute bit already (folders always).
export function treeChange(change: SetRequest): SetRequest {
  return { ...change, modify: change.modify.map((e) => e.replace(/x$/, "X")) };
}

// "Remove the extended entries": back to the plain mode, as setfacl -b.
export const removeAllRequest: SetRequest = { modify: [], remove: [], removeAll: true, removeDefault: false };

export function isEmpty(r: SetRequest): boolean {
  return !r.removeAll && !r.removeDefault && r.modify.length === 0 && r.remove.length === 0;
}

// What a mode change does to an extended ACL (as chmod does it): the owner
// and other entries take the mode's owner and other bits, and the group bits
// become the mask, not the owning group's entry. The named entries stay,
// each limited by the new mask.
export function chmodEffect(t: Table, mode: number): { mask: Rights; limited: { row: Row; lost: (keyof Rights)[] }[] } {
  const bits = (shift: number): Rights => ({ read: !!(mode & (4 << shift)), write: !!(mode & (2 << shift)), execute: !!(mode & (1 << shift)) });
  const after: Table = { rows: t.rows, mask: bits(3), maskMode: "set" };
  const limited = t.rows
    .filter((r) => underMask(r))
    .map((row) => ({ row, lost: effectiveOf(after, row).lost }))
    .filter((x) => x.lost.length > 0);
  return { mask: after.mask!, limited };
}

export type PresetName = "private" | "team" | "othersRead";
export const presets: PresetName[] = ["private", "team", "othersRead"];

// A preset as the tables it leaves. Execute follows `X`: folders get it
// (it is what lets one open them), files keep it only where the owner's
// entry has it. "private" and "team" drop the named entries; "othersRead"
// changes the other entry only. Folders get the same as default ACL for
// "team" and "othersRead", and none for "private".
export function preset(
  name: PresetName,
  access: Table,
  isFolder: boolean,
): { access: Table; defaults: Table | null } {
  const owner = access.rows.find((r) => r.tag === "user_obj");
  const x = isFolder || !!owner?.execute;
  const all: Rights = { read: true, write: true, execute: x };
  const read: Rights = { read: true, write: false, execute: x };
  const base = baseRows(access);
  const set = (rows: Row[], tag: Row["tag"], r: Rights) => rows.map((row) => (row.tag === tag ? { ...row, ...r } : row));
  let rows: Row[];
  if (name === "private") rows = set(set(set(base, "user_obj", all), "group_obj", none), "other", none);
  else if (name === "team") rows = set(set(set(base, "user_obj", all), "group_obj", all), "other", none);
  else rows = set(access.rows, "other", read);
  const table: Table = { rows, mask: name === "othersRead" ? access.mask : null, maskMode: "auto" };
  if (!isFolder) return { access: table, defaults: null };
  if (name === "private") return { access: table, defaults: { rows: [], mask: null, maskMode: "auto" } };
  return { access: table, defaults: copyTable(table) };
}

// The entries a table writes, as `getfacl` prints them: what a preset is
// shown as before Apply.
export function entriesText(t: Table, prefix: "" | "default:"): string[] {
  const long = { user_obj: "user:", user: "user:", group_obj: "group:", group: "group:", other: "other:" };
  const out = t.rows.map((r) => prefix + long[r.tag] + (isNamed(r) ? r.name : "") + ":" + permText(r));
  const mask = maskInForce(t);
  if (mask) out.splice(out.findIndex((l) => l.startsWith(prefix + "other:")), 0, prefix + "mask::" + permText(mask));
  return out;
}
