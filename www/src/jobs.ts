// The task panel: every "set" the page starts is followed here, with one
// "status" request per second at most per task (the next is sent a second
// after the previous was sent, and never while one is on its way), and
// drawn as it goes. What is known of each task is kept in the task store
// (task_store.ts), which the panel reads and writes.
import * as api from "./api";
import type { Envelope, Param } from "./api";
import { byId, el, say } from "./dom";
import * as fmt from "./format";
import { errorText, has, t } from "./messages";
import * as ts from "./task_store";
import type { ChangeSpec, FinalData, Preview, Progress, StatusReply, Task } from "./task_store";


const POLL_MS = 1000;

// Follows one task to its end: calls onProgress after every running
// "status", resolves with the final reply (finished: true).
export async function follow(
  taskid: string,
  onProgress: (p: Progress) => void,
  stopped: () => boolean = () => false,
): Promise<StatusReply | { error: number }> {
  for (;;) {
    const sent = Date.now();
    const reply = await api.taskStatus(taskid);
    if (!reply.success) {
      // 401 without detail: the task has no data yet; ask again.
      if (reply.error.code !== 401 || reply.error.detail) return { error: reply.error.code };
    } else if (reply.data.finished) {
      return reply.data;
    } else {
      onProgress({ applyPath: reply.data.applyPath ?? undefined, done: reply.data.data?.done, total: reply.data.data?.total });
    }
    if (stopped()) return { finished: true };
    await new Promise((r) => setTimeout(r, Math.max(0, sent + POLL_MS - Date.now())));
    if (stopped()) return { finished: true };
  }
}

// Follows a started preview to its counts, telling out how far it is:
// the counts, or null when it failed (out then says why) or went stale
// (asked about something else meanwhile: the walk is stopped, not waited
// for).
export async function followPreview(
  start: Envelope<{ taskid: string }>,
  out: HTMLElement,
  stale: () => boolean,
): Promise<Preview | null> {
  if (stale()) {
    if (start.success) void api.stopTask(start.data.taskid);
    return null;
  }
  if (!start.success) {
    out.textContent = errorText(start.error.code, start.error.detail);
    return null;
  }
  const final = await follow(
    start.data.taskid,
    (p) => {
      if (p.done) out.textContent = t("recur.previewingDone", { done: fmt.count(p.done) });
    },
    stale,
  );
  if (stale()) {
    void api.stopTask(start.data.taskid);
    return null;
  }
  if ("error" in final) {
    out.textContent = errorText(final.error);
    return null;
  }
  const p = final.data?.preview;
  if (!p || final.data?.result !== "success") {
    out.textContent = errorText(final.data?.errno?.code ?? 0);
    return null;
  }
  return p;
}

// A path of the host (what "status" and the failed entries name) as the
// page shows every path: in its share ("/demo/Archive/001"), by the share
// whose folder holds it most closely. One in no share stays as it is.
export function sharePathOf(realPath: string, shares: { path: string; realPath: string }[]): string {
  let best: { path: string; realPath: string } | undefined;
  for (const share of shares) {
    const root = share.realPath.replace(/\/+$/, "");
    if (realPath !== root && !realPath.startsWith(root + "/")) continue;
    if (!best || root.length > best.realPath.length) best = { path: share.path, realPath: root };
  }
  return best ? best.path + realPath.slice(best.realPath.length) : realPath;
}

// Why an undo (or a change) left an entry as it is, in words.
export function skipReason(reason: string, owner?: string): string {
  const key = "reason." + reason;
  return has(key) ? t(key, { owner: owner ?? "" }) : t("reason.unknown", { reason });
}

export function summaryText(task: Task): string {
  const final = task.final ?? {};
  if (task.state === "cancel") {
    return task.done !== undefined ? fmt.tn("jobs.cancelledAfter", task.done) : t("jobs.cancelled");
  }
  if (task.state === "lost") return t("jobs.lost");
  const s = final.summary;
  const parts: string[] = [];
  if (s && s.restored !== undefined) {
    parts.push(fmt.tn("jobs.summary.restored", s.restored));
    parts.push(fmt.tn("jobs.summary.changedSince", s.skippedChangedSince ?? 0));
    if (s.alreadyBack) parts.push(fmt.tn("jobs.summary.alreadyBack", s.alreadyBack));
    if (s.notPermitted) parts.push(fmt.tn("jobs.summary.notPermitted", s.notPermitted));
    if (s.setIdLeftOut) parts.push(fmt.tn("jobs.summary.setIdLeftOut", s.setIdLeftOut));
    parts.push(fmt.tn("jobs.summary.failed", s.failed));
  } else if (s) {
    parts.push(fmt.tn("jobs.summary.changed", s.changed ?? 0));
    if (s.unchanged) parts.push(fmt.tn("jobs.summary.unchanged", s.unchanged));
    if (s.skipped) parts.push(fmt.tn("jobs.summary.skipped", s.skipped));
    if (s.failed) parts.push(fmt.tn("jobs.summary.failed", s.failed));
  }
  // A walk that met another mount ends "fail" with no number and nothing
  // failed: the summary tells it all. A refusal has a number and no walk.
  const code = final.errno?.code ?? 0;
  if (task.state === "fail" && (code !== 0 || !s)) {
    const reason = errorText(code);
    return [t("jobs.failed", { reason }), ...parts].join(" · ");
  }
  if (task.cancelTooLate) parts.push(t("jobs.cancelTooLate"));
  return parts.length ? parts.join(" · ") : t("jobs.done");
}

export class TaskPanel {
  private readonly store = new ts.TaskStore(localStorage);
  private readonly list = byId("job-list");
  private readonly nodes = new Map<string, HTMLElement>();
  private stopFlags = new Set<string>();
  // Counts the panels shown (a login each): the polls of an earlier one end
  // even when a task they follow is followed again after a new login.
  private generation = 0;
  // How a host's path reads in its share (set by the page once it knows
  // the shares).
  sharePath: (realPath: string) => string = (p) => p;
  onFinished: (task: Task) => void = () => {};
  // "Undo" in a finished change's summary: the page asks first (a preview).
  onUndo: (task: Task) => void = () => {};

  // Picks up the tasks of this account that the page followed before.
  resume(account: string): void {
    this.generation++;
    this.stopFlags.clear();
    this.list.replaceChildren();
    this.nodes.clear();
    for (const task of this.store.load(account)) {
      this.render(task);
      if (ts.isRunning(task)) this.poll(task.taskid);
    }
    this.updatePanel();
  }

  // Forgets the panel (logout); the stored tasks stay for the next login.
  detach(): void {
    this.generation++;
    for (const task of this.store.all()) this.stopFlags.add(task.taskid);
    this.store.forget();
    this.list.replaceChildren();
    this.nodes.clear();
    this.updatePanel();
  }

  // Starts a "set" and follows it. Resolves with an error text, or "".
  async start(params: Record<string, Param>, label: string, spec: ChangeSpec): Promise<string> {
    const reply = await api.startChange(params);
    if (!reply.success) return errorText(reply.error.code, reply.error.detail);
    this.track({ taskid: reply.data.taskid, label, spec, state: "running" });
    return "";
  }

  // Starts the undo of a journaled change and follows it like any change
  // ("status" and "stop" are the property module's). Resolves with an
  // error text, or "".
  async startUndo(taskid: string, label: string): Promise<string> {
    const reply = await api.startUndo(taskid);
    if (!reply.success) return errorText(reply.error.code, reply.error.detail);
    this.track({ taskid: reply.data.taskid, label, undoOf: taskid, state: "running" });
    return "";
  }

  // Starts an ACL change of a folder and everything in it, followed like
  // any change; its "Undo" is the ACL module's (there is no dry run of it
  // to ask first). Resolves with an error text, or "".
  async startAcl(path: string, change: api.AclChange, label: string): Promise<string> {
    const reply = await api.aclSetTree(path, change, false);
    if (!reply.success) return errorText(reply.error.code, reply.error.detail);
    this.track({ taskid: reply.data.taskid, label, acl: true, state: "running" });
    return "";
  }

  private async startAclUndo(task: Task): Promise<void> {
    const reply = await api.aclUndo(task.taskid);
    if (!reply.success) {
      say(errorText(reply.error.code, reply.error.detail));
      return;
    }
    this.track({ taskid: reply.data.taskid, label: t("jobs.undoOf", { what: task.label }), undoOf: task.taskid, acl: true, state: "running" });
  }

  private track(task: Task): void {
    this.store.add(task);
    this.render(task);
    this.updatePanel();
    // Focus follows the task into the panel, on its Cancel button.
    this.nodes.get(task.taskid)?.querySelector<HTMLButtonElement>("button")?.focus();
    this.poll(task.taskid);
  }

  // Writes the task to the store and draws it.
  private update(task: Task): void {
    this.store.put(task);
    this.render(task);
  }

  private async poll(taskid: string): Promise<void> {
    let last: ts.Sample | null = null;
    const generation = this.generation;
    const stopped = () => this.stopFlags.has(taskid) || generation !== this.generation;
    const reply = await follow(
      taskid,
      (p) => {
        const task = this.store.get(taskid);
        if (!task) return;
        const next = ts.progressed(task, p, last, Date.now());
        last = next.last;
        this.update(next.task);
      },
      stopped,
    );
    if (stopped()) return;
    const task = this.store.get(taskid);
    if (!task) return;
    if ("error" in reply) this.finish(task, { result: "fail", errno: { code: reply.error } });
    else if (!reply.data) this.finish(task, undefined);
    else this.finish({ ...task, applyPath: reply.applyPath ?? task.applyPath }, reply.data);
  }

  private finish(task: Task, final: FinalData | undefined): void {
    const done = ts.finished(task, final);
    this.store.put(done);
    const original = this.store.markUndone(done);
    if (original) this.render(original);
    this.render(done);
    this.onFinished(done);
  }

  async cancel(taskid: string): Promise<void> {
    const task = this.store.get(taskid);
    if (!task) return;
    this.update({ ...task, state: "cancelling" });
    this.stopFlags.add(taskid);
    const reply = await api.stopTask(taskid);
    const now = this.store.get(taskid);
    if (now) this.finish(now, ts.stopped(reply));
  }

  dismiss(taskid: string): void {
    const node = this.nodes.get(taskid);
    const hadFocus = node?.contains(document.activeElement) ?? false;
    // The focus goes on to the next finished task's Dismiss (never to a
    // Cancel, which one more Enter would press), or to the panel's heading,
    // rather than to the page itself.
    const next = (node?.nextElementSibling ?? node?.previousElementSibling)?.querySelector<HTMLButtonElement>(
      "[data-testid=job-dismiss]",
    );
    this.store.remove(taskid);
    node?.remove();
    this.nodes.delete(taskid);
    this.updatePanel();
    if (hadFocus) {
      const files = byId("files");
      if (next) next.focus();
      else if (files.offsetParent !== null) files.focus();
      else if (this.store.all().length) byId("jobs-heading").focus();
    }
  }

  // The same change again, on the failed entries only (their contents too
  // when the change was one of what folders enclose: a folder that failed
  // ended its walk there).
  async retryFailed(taskid: string): Promise<string> {
    const task = this.store.get(taskid);
    const spec = task?.spec;
    if (!task || !spec) return "";
    for (const group of ts.retryGroups(task)) {
      const params = api.setParams(spec, group, group.map((f) => api.holderRequestPath(f, spec)));
      const error = await this.start(params, fmt.tn("jobs.retry", group.length), spec);
      if (error) return error;
    }
    return "";
  }

  private updatePanel(): void {
    byId("jobs").hidden = this.store.all().length === 0;
  }

  private render(task: Task): void {
    let node = this.nodes.get(task.taskid);
    if (!node) {
      node = el("li", { className: "job", "data-testid": "job", "data-taskid": task.taskid });
      this.nodes.set(task.taskid, node);
      const next = this.store
        .after(task.taskid)
        .map((t) => this.nodes.get(t.taskid))
        .find((n) => n?.isConnected);
      if (next) this.list.insertBefore(node, next);
      else this.list.append(node);
    }
    node.dataset.state = task.state;
    if (ts.isRunning(task)) this.renderRunning(node, task);
    else this.renderFinished(node, task);
  }

  // A running task's elements are made once and then updated in place,
  // so that keyboard focus on its Cancel button survives every update.
  private renderRunning(node: HTMLElement, task: Task): void {
    if (node.dataset.view !== "running") {
      node.dataset.view = "running";
      const cancel = el("button", { type: "button", "data-testid": "job-cancel", "aria-label": t("jobs.cancelLabel", { what: task.label }) });
      cancel.addEventListener("click", () => this.cancel(task.taskid));
      node.replaceChildren(
        el("strong", { text: task.label }),
        el("progress", { "data-testid": "job-bar", "aria-label": task.label }),
        el("div", { className: "line" }, el("span", { "data-testid": "job-counts" }), el("span", { "data-testid": "job-rate" }), cancel),
        el("div", { className: "path", "data-testid": "job-path" }),
      );
    }
    const bar = node.querySelector("progress")!;
    if (task.total) {
      bar.max = task.total;
      bar.value = Math.min(task.done ?? 0, task.total);
    } else bar.removeAttribute("value");
    const counts =
      task.total !== undefined
        ? t("jobs.progress", { done: fmt.count(task.done ?? 0), total: fmt.tn("n.entries", task.total) })
        : task.done !== undefined
          ? fmt.tn("jobs.progressNoTotal", task.done)
          : t("jobs.starting");
    node.querySelector("[data-testid=job-counts]")!.textContent = counts;
    node.querySelector("[data-testid=job-rate]")!.textContent =
      task.rate !== undefined && task.rate > 0 ? t("jobs.rate", { rate: fmt.rate(task.rate) }) : "";
    const cancel = node.querySelector<HTMLButtonElement>("[data-testid=job-cancel]")!;
    cancel.textContent = task.state === "cancelling" ? t("jobs.cancelling") : t("jobs.cancel");
    cancel.disabled = task.state === "cancelling";
    node.querySelector("[data-testid=job-path]")!.textContent = task.applyPath
      ? t("jobs.current", { path: this.sharePath(task.applyPath) })
      : "";
  }

  private renderFinished(node: HTMLElement, task: Task): void {
    const hadFocus = node.contains(document.activeElement);
    node.dataset.view = "finished";
    const dismiss = el("button", {
      type: "button",
      "data-testid": "job-dismiss",
      "aria-label": t("jobs.dismissLabel", { what: task.label }),
      text: t("jobs.dismiss"),
    });
    dismiss.addEventListener("click", () => this.dismiss(task.taskid));
    node.replaceChildren(
      el("strong", { text: task.label }),
      el("p", { "data-testid": "job-summary", role: "status", text: summaryText(task) }),
      ...this.skipped(task),
      ...this.failures(task),
      el("div", { className: "line" }, ...this.undoControl(task), dismiss),
    );
    if (hadFocus) dismiss.focus();
  }

  private undoControl(task: Task): Node[] {
    if (task.undone) return [el("span", { "data-testid": "job-undone", text: t("jobs.undone") })];
    if (!ts.undoable(task)) return [];
    const undo = el("button", {
      type: "button",
      "data-testid": "job-undo",
      "aria-label": t("jobs.undoLabel", { what: task.label }),
      text: t("jobs.undo"),
    });
    undo.addEventListener("click", () => (task.acl ? void this.startAclUndo(task) : this.onUndo(task)));
    return [undo];
  }

  // What an undo (or a change, for their other hard links) left as it was,
  // each path with its reason.
  private skipped(task: Task): Node[] {
    const items = task.final?.skippedItems ?? [];
    if (!items.length) return [];
    const list = el(
      "ul",
      { className: "failures", "data-testid": "job-skipped", "aria-label": t("jobs.skipped") },
      ...items.map((i) => el("li", {}, el("code", { text: this.sharePath(i.path) }), " — " + skipReason(i.reason, i.owner))),
    );
    const out: Node[] = [el("h3", { text: t("jobs.skipped") }), list];
    const summary = task.final?.summary;
    // A change lists its hard-linked files and other owners' folders
    // together, and counts only the first apart.
    const owners = items.some((i) => i.reason === "owner");
    const more = owners ? 0 : (summary?.skippedChangedSince ?? summary?.hardLinks ?? items.length) - items.length;
    if (more > 0) out.push(el("p", { text: fmt.tn("jobs.errorsMore", more) }));
    return out;
  }

  private failures(task: Task): Node[] {
    const final = task.final ?? {};
    const items = final.failedItems ?? [];
    if (items.length) {
      const list = el(
        "ul",
        { className: "failures", "data-testid": "job-failures", "aria-label": t("jobs.errors") },
        ...items.map((i) => el("li", {}, el("code", { text: this.sharePath(i.path) }), " — " + errorText(i.code))),
      );
      const out: Node[] = [el("h3", { text: t("jobs.errors") }), list];
      const more = (final.failedCount ?? items.length) - items.length;
      if (more > 0) out.push(el("p", { text: fmt.tn("jobs.errorsMore", more) }));
      const copyNote = el("span", { role: "status" });
      const copy = el("button", { type: "button", "data-testid": "job-copy", text: t("jobs.copy") });
      copy.addEventListener("click", async () => {
        const text = items.map((i) => this.sharePath(i.path) + "\t" + errorText(i.code)).join("\n");
        try {
          await navigator.clipboard.writeText(text);
          copyNote.textContent = t("jobs.copied");
        } catch {
          copyNote.textContent = t("jobs.copyFailed");
        }
      });
      if (!task.spec) {
        out.push(el("div", { className: "line" }, copy, copyNote));
        return out;
      }
      const retry = el("button", { type: "button", "data-testid": "job-retry", text: t("jobs.retryFailed") });
      retry.addEventListener("click", async () => {
        retry.disabled = true;
        const error = await this.retryFailed(task.taskid);
        copyNote.textContent = error;
        retry.disabled = false;
      });
      out.push(el("div", { className: "line" }, copy, retry, copyNote));
      return out;
    }
    return [];
  }
}
