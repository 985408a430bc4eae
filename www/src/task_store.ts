// The background changes the page follows ("tasks"), apart from the panel
// that draws them: what the host answers about a task, how each answer
// moves a task on, and the list of one account's tasks kept in storage
// (localStorage in the page) under the account's name, so that a reload
// picks them up again. Task ids are no secret: the host answers "status"
// and "stop" only to the user who started the change.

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

export interface StatusReply {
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

export interface Task {
  taskid: string;
  label: string;
  spec?: ChangeSpec; // a "set"'s, for "Retry failed"; none for an undo
  undoOf?: string; // an undo: the change it puts back
  acl?: boolean; // an ACL tree change, or its undo: the ACL module undoes it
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

// The last "done" read and when: the rate is taken between two of them.
export interface Sample {
  at: number;
  done: number;
}

export function isRunning(task: Task): boolean {
  return task.state === "running" || task.state === "cancelling";
}

// A running "status": where the task is, how far, and its rate in
// entries per second since the previous sample.
export function progressed(task: Task, p: Progress, last: Sample | null, now: number): { task: Task; last: Sample | null } {
  const next: Task = { ...task, applyPath: p.applyPath };
  let sample = last;
  if (p.done !== undefined) {
    if (last && now > last.at) next.rate = ((p.done - last.done) * 1000) / (now - last.at);
    sample = { at: now, done: p.done };
    next.done = p.done;
  }
  if (p.total !== undefined) next.total = p.total;
  return { task: next, last: sample };
}

// The task ended: with the host's final data, or without (undefined: a
// Cancel the host no longer answered for, or a task it no longer knows).
export function finished(task: Task, final: FinalData | undefined): Task {
  if (!final) return { ...task, state: task.state === "cancelling" ? "cancel" : "lost" };
  const next: Task = { ...task, final };
  const result = final.result;
  // A Cancel that reached the host after the last entry: the change ended
  // whole, and the summary says the Cancel came too late.
  if (task.state === "cancelling" && result === "success") next.cancelTooLate = true;
  next.state = result === "success" ? "success" : result === "cancel" ? "cancel" : "fail";
  if (final.done !== undefined) next.done = final.done;
  if (final.total !== undefined) next.total = final.total;
  return next;
}

// "stop"'s reply as the task's end: its final data, the one a 401 carries
// for a task that had ended already, or the failure.
export function stopped(reply: { success: true; data: FinalData } | { success: false; error: { code: number; detail?: unknown } }): FinalData {
  if (reply.success) return reply.data.result ? reply.data : { result: "cancel" };
  if (reply.error.code === 401 && reply.error.detail) return reply.error.detail as FinalData;
  return { result: "fail", errno: { code: reply.error.code } };
}

// A change the host finished or stopped is journaled and may be put back
// (one it lost or refused has nothing to undo).
export function undoable(task: Task): boolean {
  return !task.undone && task.state !== "lost" && !(task.state === "fail" && !task.final?.summary);
}

// The entries "Retry failed" sends again, one group per "set". A change
// that gave folders a mode of their own is repeated one entry at a time,
// since the host takes that mode for a single item only and a failed
// entry's type is not known here.
export function retryGroups(task: Task): string[][] {
  const files = (task.final?.failedItems ?? []).map((i) => i.path);
  if (!files.length || !task.spec) return [];
  return task.spec.folderMode && files.length > 1 ? files.map((f) => [f]) : [files];
}

export type TaskStorage = Pick<Storage, "getItem" | "setItem">;

// One account's tasks, newest first, each change of them written through
// to storage.
export class TaskStore {
  private tasks: Task[] = [];
  private account = "";

  constructor(private readonly storage: TaskStorage) {}

  private key(): string {
    return "tarn.jobs." + this.account;
  }

  // The tasks this account's page followed before (none when what is
  // stored cannot be read).
  load(account: string): Task[] {
    this.account = account;
    try {
      const stored = JSON.parse(this.storage.getItem(this.key()) ?? "[]") as unknown;
      this.tasks = Array.isArray(stored) ? (stored as Task[]) : [];
    } catch {
      this.tasks = [];
    }
    return this.all();
  }

  // Forgets the tasks (logout); what is stored stays for the next login.
  forget(): void {
    this.tasks = [];
  }

  all(): Task[] {
    return [...this.tasks];
  }

  get(taskid: string): Task | undefined {
    return this.tasks.find((t) => t.taskid === taskid);
  }

  // The task after this one in the list (an older one), for the panel to
  // place a new row before.
  after(taskid: string): Task[] {
    return this.tasks.slice(this.tasks.findIndex((t) => t.taskid === taskid) + 1);
  }

  add(task: Task): void {
    this.tasks.unshift(task);
    this.save();
  }

  put(task: Task): void {
    this.tasks = this.tasks.map((t) => (t.taskid === task.taskid ? task : t));
    this.save();
  }

  remove(taskid: string): void {
    this.tasks = this.tasks.filter((t) => t.taskid !== taskid);
    this.save();
  }

  // A completed undo marks its change undone (a stopped one does not:
  // running it again puts back the rest). Returns the change it marked.
  markUndone(undo: Task): Task | undefined {
    if (!undo.undoOf || undo.state !== "success") return undefined;
    const original = this.get(undo.undoOf);
    if (!original) return undefined;
    const marked = { ...original, undone: true };
    this.put(marked);
    return marked;
  }

  private save(): void {
    this.storage.setItem(this.key(), JSON.stringify(this.tasks));
  }
}
