// Requests to the host, and the parameters each one takes. Every API call is a form POST to /webapi/entry with
// the session's token in a header; the token lives in this module's memory
// only (after a reload the host hands it out again for the cookie).
//
// Paths travel as bytes: the host writes every name in its escaped form
// (\xNN for a byte that is not valid UTF-8, for control bytes and for "\"),
// and the page sends them back as the very bytes they stand for, each
// percent-encoded, so a file whose name is not UTF-8 is still the same file.

import type { AclEntry } from "./acl_state";
import { bitOf, classes, rights } from "./mode";
import type { ChangeSpec, FinalData, StatusReply } from "./task_store";

export interface ApiError {
  code: number;
  detail?: Record<string, unknown>;
  // Seconds from the reply's Retry-After header, where it had one.
  retryAfter?: number;
}
export type Envelope<T> = { success: true; data: T } | { success: false; error: ApiError };

// A parameter: text, a flag, a number, a path (escaped form, sent as its
// bytes) or a list of paths (sent as JSON text of those bytes).
export type Param = string | number | boolean | { path: string } | { paths: string[] };

const encoder = new TextEncoder();

// The bytes an escaped name stands for: "\xNN" is one byte, the rest UTF-8.
export function unescapeToBytes(escaped: string): Uint8Array {
  const out: number[] = [];
  const re = /\\x([0-9a-f]{2})/g;
  let last = 0;
  for (let m = re.exec(escaped); m; m = re.exec(escaped)) {
    out.push(...encoder.encode(escaped.slice(last, m.index)), parseInt(m[1], 16));
    last = m.index + m[0].length;
  }
  out.push(...encoder.encode(escaped.slice(last)));
  return Uint8Array.from(out);
}

// A JSON string literal made of raw bytes: quote, backslash and control
// bytes escaped as JSON wants, every other byte as it is.
function jsonStringBytes(bytes: Uint8Array): number[] {
  const out: number[] = [0x22];
  for (const b of bytes) {
    if (b === 0x22 || b === 0x5c) out.push(0x5c, b);
    else if (b < 0x20) out.push(...encoder.encode("\\u" + b.toString(16).padStart(4, "0")));
    else out.push(b);
  }
  out.push(0x22);
  return out;
}

function paramBytes(value: Param): Uint8Array {
  if (typeof value === "object" && "path" in value) return unescapeToBytes(value.path);
  if (typeof value === "object" && "paths" in value) {
    const out: number[] = [0x5b];
    value.paths.forEach((p, i) => {
      if (i > 0) out.push(0x2c);
      out.push(...jsonStringBytes(unescapeToBytes(p)));
    });
    out.push(0x5d);
    return Uint8Array.from(out);
  }
  return encoder.encode(String(value));
}

const unreserved = /[A-Za-z0-9\-._~]/;

function percentEncode(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) {
    const c = String.fromCharCode(b);
    out += b < 0x80 && unreserved.test(c) ? c : "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

export function formBody(fields: Record<string, Param>): string {
  return Object.entries(fields)
    .map(([name, value]) => percentEncode(encoder.encode(name)) + "=" + percentEncode(paramBytes(value)))
    .join("&");
}

let token = "";
let onSessionLost: () => void = () => {};

export function setToken(value: string): void {
  token = value;
}
export function hasToken(): boolean {
  return token !== "";
}
export function whenSessionLost(handler: () => void): void {
  onSessionLost = handler;
}

async function readEnvelope<T>(response: Response): Promise<Envelope<T>> {
  let envelope: Envelope<T>;
  try {
    envelope = (await response.json()) as Envelope<T>;
  } catch {
    return { success: false, error: { code: -2 } };
  }
  const retryAfter = Number(response.headers.get("Retry-After"));
  if (!envelope.success && envelope.error && retryAfter > 0) envelope.error.retryAfter = retryAfter;
  return envelope;
}

// -1: the host could not be reached; -2: its reply was not readable.
async function post<T>(address: string, body: string, withToken: boolean): Promise<Envelope<T>> {
  const headers: Record<string, string> = { "Content-Type": "application/x-www-form-urlencoded" };
  if (withToken) headers["X-Tarn-Token"] = token;
  let response: Response;
  try {
    response = await fetch(address, { method: "POST", body, headers, credentials: "same-origin" });
  } catch {
    return { success: false, error: { code: -1 } };
  }
  return readEnvelope<T>(response);
}

export async function call<T>(api: string, method: string, params: Record<string, Param> = {}): Promise<Envelope<T>> {
  const sentWith = token;
  const reply = await post<T>("/webapi/entry", formBody({ api, version: 1, method, ...params }), true);
  // Only the session the call was made in can be lost by its reply: one
  // that a logout (or a new login) ended meanwhile is no news.
  if (!reply.success && (reply.error.code === 9010 || reply.error.code === 9011) && sentWith !== "" && token === sentWith) {
    token = "";
    onSessionLost();
  }
  return reply;
}

export interface Session {
  account: string;
  token: string;
  // Whether the account administers (it may use the account pickers and
  // change owners); the host judges each request by the same rule.
  admin: boolean;
}

export function passwordLogin(account: string, passwd: string): Promise<Envelope<Session>> {
  return post<Session>("/webapi/entry", formBody({ api: "TARN.API.Auth", version: 1, method: "login", account, passwd }), false);
}

export function addressLogin(loginToken: string): Promise<Envelope<Session>> {
  return post<Session>("/login", formBody({ token: loginToken }), false);
}

export async function currentSession(): Promise<Envelope<Session>> {
  try {
    return readEnvelope<Session>(await fetch("/session", { credentials: "same-origin" }));
  } catch {
    return { success: false, error: { code: -1 } };
  }
}

// ---- the property module's requests: a change, its preview, a task's
// status and its stop, an undo and the journal

// The parameters of a "set" (or of its preview) of `files`, whose holders
// in request form are `dirPaths`. count_total is always sent, true or
// false: only a request that names it gets the summary and the failed
// entries' paths at the end.
export function setParams(spec: ChangeSpec, files: string[], dirPaths: string[]): Record<string, Param> {
  const params: Record<string, Param> = {
    files: { paths: files },
    dir_paths: { paths: dirPaths },
    mode: modeFor(spec, files.length),
    count_total: Boolean(spec.modeRecursive || spec.ownerRecursive),
  };
  if (spec.owner) params.owner = spec.owner;
  if (spec.group) params.group = spec.group;
  if (spec.modeRecursive) params.posix_mode_recur = true;
  if (spec.ownerRecursive) params.posix_owner_recur = true;
  // The host gives folders their own mode for one item only.
  if (spec.folderMode && files.length === 1) params.folder_mode = spec.folderMode;
  if (spec.execOnly) params.exec_only_where_present = true;
  return params;
}

// One item takes an octal mode; several need the nine-part form, which
// carries the nine permission bits (the special bits stay as they are).
export function modeFor(spec: ChangeSpec, items: number): string {
  if (items < 2 || spec.mode.includes(":")) return spec.mode;
  if (spec.mode.startsWith("-")) return Array(9).fill("-1").join(":");
  const mode = parseInt(spec.mode, 8);
  const parts: string[] = [];
  for (const cls of classes) for (const right of rights) parts.push(mode & bitOf(cls, right) ? "1" : "0");
  return parts.join(":");
}

// The holder folder of a real path, in request form.
export function holderRequestPath(realPath: string, spec: ChangeSpec): string {
  const slash = realPath.lastIndexOf("/");
  const holder = realPath.slice(0, slash);
  const rest = holder.length > spec.shareRealPath.length ? holder.slice(spec.shareRealPath.length) : "";
  return spec.sharePath + rest;
}

export function startChange(params: Record<string, Param>): Promise<Envelope<{ taskid: string }>> {
  return call("TARN.Ondel.Property", "set", params);
}

export function startPreview(params: Record<string, Param>): Promise<Envelope<{ taskid: string }>> {
  return call("TARN.Ondel.Preview", "start", params);
}

export function taskStatus(taskid: string): Promise<Envelope<StatusReply>> {
  return call("TARN.Ondel.Property", "status", { taskid });
}

export function stopTask(taskid: string): Promise<Envelope<FinalData & { finished: boolean }>> {
  return call("TARN.Ondel.Property", "stop", { taskid });
}

// The undo of a journaled change; its dry run answers at once with what
// it would do.
export function startUndo(taskid: string): Promise<Envelope<{ taskid: string }>> {
  return call("TARN.Ondel.Journal", "undo", { taskid });
}

export function undoDryRun<T>(taskid: string): Promise<Envelope<T>> {
  return call("TARN.Ondel.Journal", "undo", { taskid, dry_run: true });
}

export function journal<T>(): Promise<Envelope<T>> {
  return call("TARN.Ondel.Journal", "list");
}

// One of the property queries of an entry ("CompressSize", "Mtime",
// "ACLOwner"), by the entry's real path.
export function entryProperty<T>(query: "CompressSize" | "Mtime" | "ACLOwner", path: string): Promise<Envelope<T>> {
  return call("TARN.Ondel.Property." + query, "get", { file: { path } });
}

// ---- accounts, shares, logout

// The accounts ("users") or groups whose names start with the query, for
// the pickers (administrators only).
export function accounts<T>(kind: "users" | "groups", query: string): Promise<Envelope<T>> {
  return call("TARN.Ondel.Account", kind, { query });
}

export function userGroups<T>(user: string): Promise<Envelope<T>> {
  return call("TARN.Ondel.Account", "user_groups", { user });
}

export function shares<T>(): Promise<Envelope<T>> {
  return call("TARN.Ondel.List", "shares");
}

export function logout(): Promise<Envelope<unknown>> {
  return call("TARN.API.Auth", "logout");
}

// TARN.Ondel.ACL: one entry's access and default ACLs, what an account may
// do with it, and a change of them. path is the entry's request form.
export interface AclReply {
  path: string;
  isFolder: boolean;
  mode: string;
  owner: { id: number; name: string | null };
  group: { id: number; name: string | null };
  extended: boolean;
  access: AclEntry[];
  default?: AclEntry[]; // folders only
}
export interface AclStep {
  rule: string;
  id?: number;
  name?: string | null;
  matched: boolean;
  perm: string;
  effective: string;
}
export interface AclEffectiveReply {
  path: string;
  isFolder: boolean;
  account: { type: "user" | "group"; name: string; id: number };
  read: boolean;
  write: boolean;
  execute: boolean;
  effective: string;
  decidedBy: string;
  steps: AclStep[];
  blockedFolders: { path: string; decidedBy: string; effective: string }[];
  reachable: boolean;
}
export interface AclChange {
  modify: string[];
  remove: string[];
  removeAll: boolean;
  removeDefault: boolean;
}

export function aclGet(path: string): Promise<Envelope<AclReply>> {
  return call<AclReply>("TARN.Ondel.ACL", "get", { path: { path } });
}

export function aclEffective(path: string, who: { user: string } | { group: string }): Promise<Envelope<AclEffectiveReply>> {
  return call<AclEffectiveReply>("TARN.Ondel.ACL", "effective", { path: { path }, ...who });
}

// Only what the change holds is sent: the lists as JSON text, the flags
// only when set.
export function aclSet(path: string, change: AclChange): Promise<Envelope<AclReply & { changed: boolean }>> {
  return call<AclReply & { changed: boolean }>("TARN.Ondel.ACL", "set", aclChangeParams(path, change));
}

function aclChangeParams(path: string, change: AclChange): Record<string, Param> {
  const params: Record<string, Param> = { path: { path } };
  if (change.modify.length) params.modify = JSON.stringify(change.modify);
  if (change.remove.length) params.remove = JSON.stringify(change.remove);
  if (change.removeAll) params.remove_all = true;
  if (change.removeDefault) params.remove_default = true;
  return params;
}

// The same change of a folder and everything in it, as a background task
// ("status" and "stop" as for any change); with preview, only counted.
// count_total gives the progress its total.
export function aclSetTree(path: string, change: AclChange, preview: boolean): Promise<Envelope<{ taskid: string }>> {
  const params: Record<string, Param> = { ...aclChangeParams(path, change), recursive: true, count_total: true };
  if (preview) params.preview = true;
  return call<{ taskid: string }>("TARN.Ondel.ACL", "set", params);
}

// Puts a tree change's ACLs back, as a background task.
export function aclUndo(taskid: string): Promise<Envelope<{ taskid: string }>> {
  return call<{ taskid: string }>("TARN.Ondel.ACL", "undo", { taskid });
}
