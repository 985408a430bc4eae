// Background changes: every "set" the page starts is followed here, with
// one "status" request per second at most per change (the next is sent a
// second after the previous was sent, and never while one is on its way).
// The task ids are kept in localStorage under the account's name, so the
// panel picks the changes up again after a reload; they are no secret (the
// host answers "status" only to the user who started the change).
import { call, Param } from "./api";
import { byId, el } from "./dom";
import * as fmt from "./format";
import { errorText, has, t } from "./messages";
import { bitOf, classes, rights } from "./mode";

export interface FailedItem {
  path: string;
  code: number;
}

// What a preview found (TARN.Ondel.Preview's final "data").
export interface Preview {
  files: number;
  folders: number;
  unchanged: number;
  links: number;
  mounts: number;
  hidden: number;
  notOwned: number;
  hardLinks?: number; // only once there is one
  failed: number;
  failedItems?: FailedItem[];
  skippedItems?: SkippedItem[];
}

// An entry an undo left as it is, and why ("changed", "replaced", "link",
// "gone", "mount", "hardlinks"); a change's are the files with other hard
// links an administrator's change left (code 466) and the folders of other
// owners a user's change could not open ("owner", with the owner's name).
// Neither is in "failedItems": no retry by the same user changes them.
export interface SkippedItem {
  path: string;
  reason: string;
  code?: number;
  owner?: string;
}

// A change's summary ("set": changed, unchanged, skipped) or an undo's
// (restored, skippedChangedSince, alreadyBack, notPermitted); both count
// the failed entries.
export interface Summary {
  changed?: number;
  unchanged?: number;
  skipped?: number;
  restored?: number;
  skippedChangedSince?: number;
  alreadyBack?: number;
  notPermitted?: number;
  setIdLeftOut?: number;
  hardLinks?: number;
  failed: number;
}

export interface FinalData {
  result?: string;
  errno?: { code: number };
  errItems?: { code: number }[];
  summary?: Summary;
  failedItems?: FailedItem[];
  skippedItems?: SkippedItem[];
  undo?: string;
  failedCount?: number;
  preview?: Preview;
  done?: number;
  total?: number;
}

interface StatusReply {
  finished: boolean;
  applyPath?: string | null;
  data?: FinalData & { taskid?: string; pid?: number };
}

// What "Retry failed" needs to repeat a change on some entries only.
export interface ChangeSpec {
  mode: string; // octal, "-1" or the nine-part form
  folderMode?: string;
  execOnly?: boolean;
  owner?: string;
  group?: string;
  modeRecursive?: boolean;
  ownerRecursive?: boolean;
  shareRealPath: string;
  sharePath: string;
}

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

export interface Job {
  taskid: string;
  label: string;
  spec?: ChangeSpec; // a "set"'s, for "Retry failed"; none for an undo
  undoOf?: string; // an undo: the change it puts back
  undone?: boolean; // an undo of this change completed
  cancelTooLate?: boolean; // its Cancel reached the host after the last entry
  state: "running" | "cancelling" | "success" | "fail" | "cancel" | "lost";
  applyPath?: string;
  done?: number;
  total?: number;
  rate?: number;
  final?: FinalData;
}

export interface Progress {
  applyPath?: string;
  done?: number;
  total?: number;
}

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
    const reply = await call<StatusReply>("TARN.Ondel.Property", "status", { taskid });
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

// The holder folder of a real path, in request form.
export function holderRequestPath(realPath: string, spec: ChangeSpec): string {
  const slash = realPath.lastIndexOf("/");
  const holder = realPath.slice(0, slash);
  const rest = holder.length > spec.shareRealPath.length ? holder.slice(spec.shareRealPath.length) : "";
  return spec.sharePath + rest;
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

export function summaryText(job: Job): string {
  const final = job.final ?? {};
  if (job.state === "cancel") {
    return job.done !== undefined ? fmt.tn("jobs.cancelledAfter", job.done) : t("jobs.cancelled");
  }
  if (job.state === "lost") return t("jobs.lost");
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
  if (job.state === "fail" && (code !== 0 || !s)) {
    const reason = errorText(code);
    return [t("jobs.failed", { reason }), ...parts].join(" · ");
  }
  if (job.cancelTooLate) parts.push(t("jobs.cancelTooLate"));
  return parts.length ? parts.join(" · ") : t("jobs.done");
}

export class Jobs {
  private jobs: Job[] = [];
  private account = "";
  private readonly list = byId("job-list");
  private readonly nodes = new Map<string, HTMLElement>();
  private stopFlags = new Set<string>();
  // Counts the panels shown (a login each): the polls of an earlier one end
  // even when a change they follow is followed again after a new login.
  private generation = 0;
  // How a host's path reads in its share (set by the page once it knows
  // the shares).
  sharePath: (realPath: string) => string = (p) => p;
  onFinished: (job: Job) => void = () => {};
  // "Undo" in a finished change's summary: the page asks first (a preview).
  onUndo: (job: Job) => void = () => {};

  private storageKey(): string {
    return "tarn.jobs." + this.account;
  }

  // Picks up the changes of this account that the page followed before.
  resume(account: string): void {
    this.account = account;
    this.generation++;
    this.stopFlags.clear();
    this.list.replaceChildren();
    this.nodes.clear();
    try {
      this.jobs = JSON.parse(localStorage.getItem(this.storageKey()) ?? "[]") as Job[];
    } catch {
      this.jobs = [];
    }
    for (const job of this.jobs) {
      this.render(job);
      if (job.state === "running" || job.state === "cancelling") this.poll(job);
    }
    this.updatePanel();
  }

  // Forgets the panel (logout); the stored ids stay for the next login.
  detach(): void {
    this.generation++;
    for (const job of this.jobs) this.stopFlags.add(job.taskid);
    this.jobs = [];
    this.list.replaceChildren();
    this.nodes.clear();
    this.updatePanel();
  }

  private save(): void {
    localStorage.setItem(this.storageKey(), JSON.stringify(this.jobs));
  }

  // Starts a "set" and follows it. Resolves with an error text, or "".
  async start(params: Record<string, Param>, label: string, spec: ChangeSpec): Promise<string> {
    const reply = await call<{ taskid: string }>("TARN.Ondel.Property", "set", params);
    if (!reply.success) return errorText(reply.error.code, reply.error.detail);
    this.track({ taskid: reply.data.taskid, label, spec, state: "running" });
    return "";
  }

  // Starts the undo of a journaled change and follows it like any change
  // ("status" and "stop" are the property module's). Resolves with an
  // error text, or "".
  async startUndo(taskid: string, label: string): Promise<string> {
    const reply = await call<{ taskid: string }>("TARN.Ondel.Journal", "undo", { taskid });
    if (!reply.success) return errorText(reply.error.code, reply.error.detail);
    this.track({ taskid: reply.data.taskid, label, undoOf: taskid, state: "running" });
    return "";
  }

  private track(job: Job): void {
    this.jobs.unshift(job);
    this.save();
    this.render(job);
    this.updatePanel();
    // Focus follows the change into the panel, on its Cancel button.
    this.nodes.get(job.taskid)?.querySelector<HTMLButtonElement>("button")?.focus();
    this.poll(job);
  }

  private async poll(job: Job): Promise<void> {
    let last: { at: number; done: number } | null = null;
    const generation = this.generation;
    const stopped = () => this.stopFlags.has(job.taskid) || generation !== this.generation;
    const reply = await follow(
      job.taskid,
      (p) => {
        job.applyPath = p.applyPath;
        if (p.done !== undefined) {
          const now = Date.now();
          if (last && now > last.at) job.rate = ((p.done - last.done) * 1000) / (now - last.at);
          last = { at: now, done: p.done };
          job.done = p.done;
        }
        if (p.total !== undefined) job.total = p.total;
        this.save();
        this.render(job);
      },
      stopped,
    );
    if (stopped()) return;
    if ("error" in reply) this.finish(job, { result: "fail", errno: { code: reply.error } });
    else if (!reply.data) this.finish(job, undefined);
    else {
      job.applyPath = reply.applyPath ?? job.applyPath;
      this.finish(job, reply.data);
    }
  }

  private finish(job: Job, final: FinalData | undefined): void {
    if (!final) job.state = job.state === "cancelling" ? "cancel" : "lost";
    else {
      const result = final.result;
      // A Cancel that reached the host after the last entry: the change ended
      // whole, and the summary says the Cancel came too late.
      if (job.state === "cancelling" && result === "success") job.cancelTooLate = true;
      job.state = result === "success" ? "success" : result === "cancel" ? "cancel" : "fail";
      job.final = final;
      if (final.done !== undefined) job.done = final.done;
      if (final.total !== undefined) job.total = final.total;
    }
    // A completed undo marks its change undone (a stopped one does not:
    // running it again puts back the rest).
    const original = job.undoOf && job.state === "success" ? this.jobs.find((j) => j.taskid === job.undoOf) : undefined;
    if (original) {
      original.undone = true;
      this.render(original);
    }
    this.save();
    this.render(job);
    this.onFinished(job);
  }

  async cancel(job: Job): Promise<void> {
    job.state = "cancelling";
    this.render(job);
    this.stopFlags.add(job.taskid);
    const reply = await call<FinalData & { finished: boolean }>("TARN.Ondel.Property", "stop", { taskid: job.taskid });
    if (reply.success) this.finish(job, reply.data.result ? reply.data : { result: "cancel" });
    else if (reply.error.code === 401 && reply.error.detail) this.finish(job, reply.error.detail as FinalData);
    else this.finish(job, { result: "fail", errno: { code: reply.error.code } });
  }

  dismiss(job: Job): void {
    const node = this.nodes.get(job.taskid);
    const hadFocus = node?.contains(document.activeElement) ?? false;
    // The focus goes on to the next finished change's Dismiss (never to a
    // Cancel, which one more Enter would press), or to the panel's heading,
    // rather than to the page itself.
    const next = (node?.nextElementSibling ?? node?.previousElementSibling)?.querySelector<HTMLButtonElement>(
      "[data-testid=job-dismiss]",
    );
    this.jobs = this.jobs.filter((j) => j !== job);
    node?.remove();
    this.nodes.delete(job.taskid);
    this.save();
    this.updatePanel();
    if (hadFocus) {
      const files = byId("files");
      if (next) next.focus();
      else if (files.offsetParent !== null) files.focus();
      else if (this.jobs.length) byId("jobs-heading").focus();
    }
  }

  // The same change again, on the failed entries only (their contents too
  // when the change was one of what folders enclose: a folder that failed
  // ended its walk there). A change that gave folders a mode of their own
  // is repeated one entry at a time, since the host takes that mode for a
  // single item only and a failed entry's type is not known here.
  async retryFailed(job: Job): Promise<string> {
    const files = (job.final?.failedItems ?? []).map((i) => i.path);
    const spec = job.spec;
    if (!files.length || !spec) return "";
    const groups = spec.folderMode && files.length > 1 ? files.map((f) => [f]) : [files];
    for (const group of groups) {
      const params = setParams(spec, group, group.map((f) => holderRequestPath(f, spec)));
      const error = await this.start(params, fmt.tn("jobs.retry", group.length), spec);
      if (error) return error;
    }
    return "";
  }

  private updatePanel(): void {
    byId("jobs").hidden = this.jobs.length === 0;
  }

  private render(job: Job): void {
    let node = this.nodes.get(job.taskid);
    if (!node) {
      node = el("li", { className: "job", "data-testid": "job", "data-taskid": job.taskid });
      this.nodes.set(job.taskid, node);
      const at = this.jobs.indexOf(job);
      const next = this.jobs.slice(at + 1).map((j) => this.nodes.get(j.taskid)).find((n) => n?.isConnected);
      if (next) this.list.insertBefore(node, next);
      else this.list.append(node);
    }
    node.dataset.state = job.state;
    const running = job.state === "running" || job.state === "cancelling";
    if (running) this.renderRunning(node, job);
    else this.renderFinished(node, job);
  }

  // A running change's elements are made once and then updated in place,
  // so that keyboard focus on its Cancel button survives every update.
  private renderRunning(node: HTMLElement, job: Job): void {
    if (node.dataset.view !== "running") {
      node.dataset.view = "running";
      const cancel = el("button", { type: "button", "data-testid": "job-cancel", "aria-label": t("jobs.cancelLabel", { what: job.label }) });
      cancel.addEventListener("click", () => this.cancel(job));
      node.replaceChildren(
        el("strong", { text: job.label }),
        el("progress", { "data-testid": "job-bar", "aria-label": job.label }),
        el("div", { className: "line" }, el("span", { "data-testid": "job-counts" }), el("span", { "data-testid": "job-rate" }), cancel),
        el("div", { className: "path", "data-testid": "job-path" }),
      );
    }
    const bar = node.querySelector("progress")!;
    if (job.total) {
      bar.max = job.total;
      bar.value = Math.min(job.done ?? 0, job.total);
    } else bar.removeAttribute("value");
    const counts =
      job.total !== undefined
        ? t("jobs.progress", { done: fmt.count(job.done ?? 0), total: fmt.tn("n.entries", job.total) })
        : job.done !== undefined
          ? fmt.tn("jobs.progressNoTotal", job.done)
          : t("jobs.starting");
    node.querySelector("[data-testid=job-counts]")!.textContent = counts;
    node.querySelector("[data-testid=job-rate]")!.textContent =
      job.rate !== undefined && job.rate > 0 ? t("jobs.rate", { rate: fmt.rate(job.rate) }) : "";
    const cancel = node.querySelector<HTMLButtonElement>("[data-testid=job-cancel]")!;
    cancel.textContent = job.state === "cancelling" ? t("jobs.cancelling") : t("jobs.cancel");
    cancel.disabled = job.state === "cancelling";
    node.querySelector("[data-testid=job-path]")!.textContent = job.applyPath
      ? t("jobs.current", { path: this.sharePath(job.applyPath) })
      : "";
  }

  private renderFinished(node: HTMLElement, job: Job): void {
    const hadFocus = node.contains(document.activeElement);
    node.dataset.view = "finished";
    const dismiss = el("button", {
      type: "button",
      "data-testid": "job-dismiss",
      "aria-label": t("jobs.dismissLabel", { what: job.label }),
      text: t("jobs.dismiss"),
    });
    dismiss.addEventListener("click", () => this.dismiss(job));
    node.replaceChildren(
      el("strong", { text: job.label }),
      el("p", { "data-testid": "job-summary", role: "status", text: summaryText(job) }),
      ...this.skipped(job),
      ...this.failures(job),
      el("div", { className: "line" }, ...this.undoControl(job), dismiss),
    );
    if (hadFocus) dismiss.focus();
  }

  // A change the host finished or stopped is journaled and may be put back
  // (one it lost or refused has nothing to undo).
  private undoControl(job: Job): Node[] {
    if (job.undone) return [el("span", { "data-testid": "job-undone", text: t("jobs.undone") })];
    if (job.state === "lost" || (job.state === "fail" && !job.final?.summary)) return [];
    const undo = el("button", {
      type: "button",
      "data-testid": "job-undo",
      "aria-label": t("jobs.undoLabel", { what: job.label }),
      text: t("jobs.undo"),
    });
    undo.addEventListener("click", () => this.onUndo(job));
    return [undo];
  }

  // What an undo (or a change, for their other hard links) left as it was,
  // each path with its reason.
  private skipped(job: Job): Node[] {
    const items = job.final?.skippedItems ?? [];
    if (!items.length) return [];
    const list = el(
      "ul",
      { className: "failures", "data-testid": "job-skipped", "aria-label": t("jobs.skipped") },
      ...items.map((i) => el("li", {}, el("code", { text: this.sharePath(i.path) }), " — " + skipReason(i.reason, i.owner))),
    );
    const out: Node[] = [el("h3", { text: t("jobs.skipped") }), list];
    const summary = job.final?.summary;
    // A change lists its hard-linked files and other owners' folders
    // together, and counts only the first apart.
    const owners = items.some((i) => i.reason === "owner");
    const more = owners ? 0 : (summary?.skippedChangedSince ?? summary?.hardLinks ?? items.length) - items.length;
    if (more > 0) out.push(el("p", { text: fmt.tn("jobs.errorsMore", more) }));
    return out;
  }

  private failures(job: Job): Node[] {
    const final = job.final ?? {};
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
      if (!job.spec) {
        out.push(el("div", { className: "line" }, copy, copyNote));
        return out;
      }
      const retry = el("button", { type: "button", "data-testid": "job-retry", text: t("jobs.retryFailed") });
      retry.addEventListener("click", async () => {
        retry.disabled = true;
        const error = await this.retryFailed(job);
        copyNote.textContent = error;
        retry.disabled = false;
      });
      out.push(el("div", { className: "line" }, copy, retry, copyNote));
      return out;
    }
    return [];
  }
}
