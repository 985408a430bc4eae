// The requests the page builds: a change's parameters from what the
// dialog asked, and the form body they travel in.
import assert from "node:assert/strict";
import { test } from "node:test";
import { formBody, holderRequestPath, setParams } from "../../../www/src/api";
import type { ChangeSpec } from "../../../www/src/task_store";

const share = { shareRealPath: "/srv/demo", sharePath: "/demo" };

test("a set's parameters from the change asked", () => {
  const cases: { spec: ChangeSpec; files: string[]; want: Record<string, unknown> }[] = [
    {
      spec: { ...share, mode: "0640" },
      files: ["/srv/demo/a"],
      want: { mode: "0640", count_total: false },
    },
    {
      // Several entries: the octal mode in its nine-part form.
      spec: { ...share, mode: "0640", owner: "bob" },
      files: ["/srv/demo/a", "/srv/demo/b"],
      want: { mode: "1:1:0:1:0:0:0:0:0", owner: "bob", count_total: false },
    },
    {
      spec: { ...share, mode: "-1", group: "staff", ownerRecursive: true },
      files: ["/srv/demo/a", "/srv/demo/b"],
      want: { mode: "-1:-1:-1:-1:-1:-1:-1:-1:-1", group: "staff", posix_owner_recur: true, count_total: true },
    },
    {
      spec: { ...share, mode: "0640", folderMode: "0750", modeRecursive: true, execOnly: true },
      files: ["/srv/demo/a"],
      want: { mode: "0640", folder_mode: "0750", posix_mode_recur: true, exec_only_where_present: true, count_total: true },
    },
    {
      // The folders' own mode is taken for one item only: never sent for more.
      spec: { ...share, mode: "0640", folderMode: "0750", modeRecursive: true },
      files: ["/srv/demo/a", "/srv/demo/b"],
      want: { mode: "1:1:0:1:0:0:0:0:0", posix_mode_recur: true, count_total: true },
    },
  ];
  for (const c of cases) {
    const { files, dir_paths, ...rest } = setParams(c.spec, c.files, c.files.map(() => "/demo"));
    assert.deepEqual(files, { paths: c.files });
    assert.deepEqual(dir_paths, { paths: c.files.map(() => "/demo") });
    assert.deepEqual(rest, c.want, JSON.stringify(c.spec));
  }
});

test("a failed entry's holder in request form, and the body as bytes", () => {
  assert.equal(holderRequestPath("/srv/demo/Archive/001/f", { ...share, mode: "-1" }), "/demo/Archive/001");
  assert.equal(holderRequestPath("/srv/demo/f", { ...share, mode: "-1" }), "/demo");
  assert.equal(
    formBody({ mode: "0640", files: { paths: ["/srv/a\\xff b"] }, count_total: true }),
    "mode=0640&files=%5B%22%2Fsrv%2Fa%FF%20b%22%5D&count_total=true",
  );
});
