// The task store: how each answer of the host moves a task on, and one
// account's tasks kept in storage across a reload.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as ts from "../../../www/src/task_store";

function memoryStorage(): ts.TaskStorage & { items: Map<string, string> } {
  const items = new Map<string, string>();
  return { items, getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

const running = (taskid: string, more: Partial<ts.Task> = {}): ts.Task => ({ taskid, label: taskid, state: "running", ...more });

test("progress: counts, total and the rate between two samples", () => {
  let task = running("a");
  let step = ts.progressed(task, { applyPath: "/srv/x", done: 100 }, null, 1000);
  assert.equal(step.task.rate, undefined, "no rate from one sample");
  step = ts.progressed(step.task, { applyPath: "/srv/y", done: 600, total: 1000 }, step.last, 1500);
  task = step.task;
  assert.deepEqual([task.applyPath, task.done, task.total, task.rate], ["/srv/y", 600, 1000, 1000]);
  const same = ts.progressed(task, { applyPath: "/srv/y" }, step.last, 1500);
  assert.deepEqual([same.task.done, same.last], [600, step.last], "a reply without done keeps the last sample");
});

test("the end of a task: each final reply gives its state", () => {
  const cases: { from: ts.Task["state"]; final: ts.FinalData | undefined; state: string; tooLate?: boolean }[] = [
    { from: "running", final: { result: "success", done: 5, total: 5 }, state: "success" },
    { from: "running", final: { result: "fail", errno: { code: 405 } }, state: "fail" },
    { from: "running", final: undefined, state: "lost" },
    { from: "cancelling", final: undefined, state: "cancel" },
    { from: "cancelling", final: { result: "cancel" }, state: "cancel" },
    { from: "cancelling", final: { result: "success" }, state: "success", tooLate: true },
  ];
  for (const c of cases) {
    const done = ts.finished(running("t", { state: c.from, done: 2 }), c.final);
    assert.equal(done.state, c.state, JSON.stringify(c));
    assert.equal(done.cancelTooLate, c.tooLate, JSON.stringify(c));
  }
  assert.equal(ts.finished(running("t", { done: 2 }), { result: "success", done: 5 }).done, 5);
});

test("stop's reply as the final data", () => {
  assert.deepEqual(ts.stopped({ success: true, data: {} }), { result: "cancel" });
  assert.deepEqual(ts.stopped({ success: true, data: { result: "success" } }), { result: "success" });
  assert.deepEqual(ts.stopped({ success: false, error: { code: 401, detail: { result: "success" } } }), { result: "success" });
  assert.deepEqual(ts.stopped({ success: false, error: { code: 401 } }), { result: "fail", errno: { code: 401 } });
});

test("undo offered for what the host finished or stopped, retry grouped by folder mode", () => {
  assert.equal(ts.undoable(ts.finished(running("a"), { result: "success", summary: { failed: 0 } })), true);
  assert.equal(ts.undoable(ts.finished(running("a"), { result: "fail", errno: { code: 405 } })), false, "refused");
  assert.equal(ts.undoable(ts.finished(running("a"), undefined)), false, "lost");
  assert.equal(ts.undoable({ ...running("a", { state: "success" }), undone: true }), false);
  const spec: ts.ChangeSpec = { mode: "0750", shareRealPath: "/srv", sharePath: "/s" };
  const failed = { result: "fail", failedItems: [{ path: "/srv/a", code: 1 }, { path: "/srv/b", code: 1 }] };
  assert.deepEqual(ts.retryGroups({ ...running("a", { spec }), final: failed }), [["/srv/a", "/srv/b"]]);
  assert.deepEqual(ts.retryGroups({ ...running("a", { spec: { ...spec, folderMode: "0755" } }), final: failed }), [["/srv/a"], ["/srv/b"]]);
  assert.deepEqual(ts.retryGroups({ ...running("a"), final: failed }), [], "an undo is not retried");
});

test("the store: per account, newest first, kept across a reload", () => {
  const storage = memoryStorage();
  const store = new ts.TaskStore(storage);
  assert.deepEqual(store.load("alice"), []);
  store.add(running("one"));
  store.add(running("two"));
  store.put({ ...running("one"), state: "success" });
  assert.deepEqual(store.after("two").map((t) => t.taskid), ["one"]);
  const reloaded = new ts.TaskStore(storage);
  assert.deepEqual(reloaded.load("alice").map((t) => [t.taskid, t.state]), [["two", "running"], ["one", "success"]]);
  assert.deepEqual(reloaded.load("bob"), [], "another account's are its own");
  reloaded.load("alice");
  const marked = reloaded.markUndone(ts.finished(running("u", { undoOf: "one" }), { result: "success" }));
  assert.equal(marked?.undone, true);
  assert.equal(reloaded.markUndone(ts.finished(running("u", { undoOf: "two" }), { result: "cancel" })), undefined, "a stopped undo");
  reloaded.remove("two");
  reloaded.forget();
  assert.deepEqual(new ts.TaskStore(storage).load("alice").map((t) => [t.taskid, t.undone]), [["one", true]]);
  for (const stored of ["not json", "{}"]) {
    storage.setItem("tarn.jobs.carol", stored);
    assert.deepEqual(new ts.TaskStore(storage).load("carol"), [], stored);
  }
});
