// Undo: the "Recent changes" view (the login user's journal, newest first,
// TARN.Ondel.Journal "list") and the confirmation every undo goes through,
// from that view or from a change's summary in the job panel. The
// confirmation shows the undo's dry run first: how many entries would be
// put back, how many were changed since and are left as they are.
import * as api from "./api";
import { byId, el } from "./dom";
import * as fmt from "./format";
import { errorText, t } from "./messages";
import { skipReason, TaskPanel } from "./jobs";
import type { SkippedItem } from "./task_store";

// What a "set" asked, as the journal keeps it; an undo's is {"undo": TASKID}.
export interface Asked {
  mode?: string;
  folder_mode?: string;
  owner?: string;
  group?: string;
  exec_only_where_present?: boolean;
  posix_mode_recur?: boolean;
  posix_owner_recur?: boolean;
  undo?: string;
}

export interface Change {
  taskid: string;
  when: number;
  folders: string[];
  items: string[];
  asked: Asked;
  entries: number;
  ended: boolean;
  undone: boolean;
  undoneBy?: string;
  undoOf?: string;
}

interface UndoPreview {
  restorable: number;
  changedSince: number;
  alreadyBack: number;
  failed: number;
  unchecked?: number; // below folders the undo gives back before it can look
  setIdLeftOut?: number; // files put back without their set-id bits
  notPermitted?: number; // others' entries, left to them
  skippedItems: SkippedItem[];
}

// A mode as the host took it: octal stays, the nine-part form (1 set, 0
// cleared, -1 kept) reads as letters with "?" where each entry kept its
// own, and "-1" alone (no mode asked) is no mode.
export function modeWords(mode: string | undefined): string | null {
  if (mode === undefined || mode === "" || mode === "-1") return null;
  const parts = mode.split(":");
  if (parts.length !== 9) return mode;
  if (parts.every((p) => p === "-1")) return null;
  return parts.map((p, i) => (p === "1" ? "rwx"[i % 3] : p === "0" ? "-" : "?")).join("");
}

// "mode 0750 on everything inside, owner alice": what was asked, in words.
// An undo reads as what it put back: "undo of “mode 0750”", an undo of that
// one level deeper; past that, or when the change is no longer listed, as
// "an earlier change".
export function askedWords(asked: Asked, earlier: (taskid: string) => Change | undefined = () => undefined, depth = 0): string {
  if (asked.undo !== undefined) {
    const of = depth < 2 ? earlier(asked.undo) : undefined;
    return of ? t("changes.undoOfKnown", { what: askedWords(of.asked, earlier, depth + 1) }) : t("changes.undoOfUnknown");
  }
  const parts: string[] = [];
  const inside = (what: string, recursive: boolean | undefined) => (recursive ? t("changes.inside", { what }) : what);
  const mode = modeWords(asked.mode);
  if (mode !== null) parts.push(inside(t("changes.mode", { mode }), asked.posix_mode_recur));
  if (asked.folder_mode) parts.push(t("changes.folderMode", { mode: asked.folder_mode }));
  if (asked.exec_only_where_present) parts.push(t("changes.execOnly"));
  const ownerRecursive = asked.posix_owner_recur;
  if (asked.owner) parts.push(inside(t("changes.owner", { owner: asked.owner }), ownerRecursive));
  if (asked.group) parts.push(inside(t("changes.group", { group: asked.group }), ownerRecursive));
  return parts.length ? parts.join(", ") : t("changes.nothing");
}

// The items in request form ("/docs/Reports/2024"): each item's name below
// the folder it was sent with. Three are named, the rest counted.
export function itemsWords(change: Pick<Change, "folders" | "items">): string {
  const names = change.items.map((item, i) => {
    const folder = change.folders[i] ?? change.folders[0] ?? "";
    const name = item.slice(item.lastIndexOf("/") + 1);
    return folder ? (folder.endsWith("/") ? folder : folder + "/") + name : item;
  });
  const shown = names.slice(0, 3);
  const more = names.length - shown.length;
  if (more > 0) return fmt.tn("changes.itemsMore", more, { list: shown.join(", ") });
  return shown.join(", ") || change.folders.join(", ");
}

// The confirmation of an undo, with its preview.
export class UndoDialog {
  private readonly dialog = byId<HTMLDialogElement>("undo");
  private readonly confirm = byId<HTMLButtonElement>("undo-confirm");
  private readonly preview = byId("undo-preview");
  private readonly skippedBox = byId("undo-skipped");
  private taskid = "";
  private label = "";
  private asked = 0; // the latest preview asked for; older answers are dropped
  private returnFocus: HTMLElement | null = null;

  constructor(private readonly jobs: TaskPanel) {
    byId("undo-back").addEventListener("click", () => this.dialog.close());
    this.confirm.addEventListener("click", () => this.run());
    this.dialog.addEventListener("close", () => {
      // The event comes a moment after the dialog closed. Opened again in
      // between, the dialog is the new one's: its preview and its focus stay.
      if (this.dialog.open) return;
      this.asked++;
      const back = this.returnFocus;
      this.returnFocus = null;
      if (back?.isConnected) back.focus();
    });
  }

  async open(taskid: string, label: string): Promise<void> {
    this.taskid = taskid;
    this.label = label;
    this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    byId("undo-title").textContent = t("undo.title", { what: label });
    this.preview.textContent = t("undo.counting");
    this.skippedBox.replaceChildren();
    byId("undo-status").textContent = "";
    this.confirm.disabled = true;
    if (!this.dialog.open) this.dialog.showModal();
    // The safe choice has the focus until the user moves to the other.
    byId("undo-back").focus();
    const token = ++this.asked;
    const reply = await api.undoDryRun<{ preview: UndoPreview }>(taskid);
    if (token !== this.asked) return;
    if (!reply.success) {
      this.preview.textContent = errorText(reply.error.code, reply.error.detail);
      return;
    }
    this.show(reply.data.preview);
    this.confirm.disabled = reply.data.preview.restorable + (reply.data.preview.unchecked ?? 0) === 0;
  }

  private show(p: UndoPreview): void {
    const restorable = fmt.tn("undo.restorable", p.restorable);
    const sentences = [
      p.changedSince
        ? t("undo.preview", { restorable, changedSince: fmt.tn("undo.changedSince", p.changedSince) })
        : t("undo.previewNoneChanged", { restorable }),
    ];
    if (p.alreadyBack) sentences.push(fmt.tn("undo.alreadyBack", p.alreadyBack));
    if (p.unchecked) sentences.push(fmt.tn("undo.unchecked", p.unchecked));
    if (p.setIdLeftOut) sentences.push(fmt.tn("undo.setIdLeftOut", p.setIdLeftOut));
    if (p.notPermitted) sentences.push(fmt.tn("undo.notPermitted", p.notPermitted));
    if (p.failed) sentences.push(fmt.tn("undo.failed", p.failed));
    this.preview.textContent = sentences.join(" ");
    if (!p.skippedItems.length) return;
    this.skippedBox.replaceChildren(
      el("h3", { id: "undo-skipped-h", text: t("undo.skippedList") }),
      el(
        "ul",
        { className: "failures", "data-testid": "undo-skipped", "aria-labelledby": "undo-skipped-h" },
        ...p.skippedItems.map((i) => el("li", {}, el("code", { text: i.path }), " — " + skipReason(i.reason))),
      ),
    );
  }

  private async run(): Promise<void> {
    this.confirm.disabled = true;
    // Focus follows the undo into the panel, so it does not go back.
    this.returnFocus = null;
    const error = await this.jobs.startUndo(this.taskid, t("jobs.undoOf", { what: this.label }));
    if (error) {
      byId("undo-status").textContent = error;
      return;
    }
    this.dialog.close();
  }
}

// The "Recent changes" view.
export class ChangesView {
  private readonly body = byId("changes-body");
  private readonly note = byId("changes-note");
  private changes: Change[] = [];
  private loading = 0;

  constructor(private readonly undo: UndoDialog) {
    byId("changes-refresh").addEventListener("click", () => this.load());
  }

  async load(): Promise<void> {
    const token = ++this.loading;
    if (!this.changes.length) this.note.textContent = t("changes.loading");
    const reply = await api.journal<{ changes: Change[] }>();
    if (token !== this.loading) return;
    if (!reply.success) {
      this.changes = [];
      this.body.replaceChildren();
      this.note.textContent = errorText(reply.error.code, reply.error.detail);
      return;
    }
    this.changes = reply.data.changes;
    this.note.textContent = this.changes.length ? "" : t("changes.none");
    this.render();
  }

  forget(): void {
    this.loading++;
    this.changes = [];
    this.body.replaceChildren();
  }

  private find = (taskid: string): Change | undefined => this.changes.find((c) => c.taskid === taskid);

  private render(): void {
    // Keyboard focus on a row's button survives a reload of the list.
    const focused = document.activeElement?.closest<HTMLElement>("[data-taskid]")?.dataset.taskid;
    const now = Date.now() / 1000;
    this.body.replaceChildren(...this.changes.map((c) => this.row(c, now)));
    if (focused) this.body.querySelector<HTMLElement>(`[data-taskid="${focused}"] button`)?.focus();
  }

  private row(c: Change, now: number): HTMLElement {
    const asked = askedWords(c.asked, this.find);
    const when = el("time", {
      datetime: new Date(c.when * 1000).toISOString(),
      title: fmt.exactTime(c.when),
      text: fmt.relativeTime(c.when, now),
    });
    const undoneBy = c.undoneBy ? this.find(c.undoneBy) : undefined;
    const state = c.undone
      ? undoneBy
        ? t("changes.undoneWhen", { when: fmt.relativeTime(undoneBy.when, now) })
        : t("changes.undone")
      : c.ended
        ? t("changes.kept")
        : t("changes.notEnded");
    // Each cell carries its column's name, shown before it where the rows
    // are laid out as blocks (a phone's width).
    const cell = (testid: string, column: string, ...children: (Node | string)[]) =>
      el("td", { role: "cell", "data-testid": testid, "data-label": t(column) }, ...children);
    let action: Node | string = "";
    if (!c.undone) {
      const button = el("button", {
        type: "button",
        "data-testid": "change-undo",
        "aria-label": t("changes.undoLabel", { when: fmt.exactTime(c.when), asked }),
        text: t("changes.undo"),
      });
      button.addEventListener("click", () => this.undo.open(c.taskid, asked + " — " + itemsWords(c)));
      action = button;
    }
    const entries = cell("change-entries", "changes.col.entries", fmt.count(c.entries));
    entries.className = "num";
    return el(
      "tr",
      { role: "row", "data-testid": "change", "data-taskid": c.taskid, "data-undone": c.undone ? "true" : "false" },
      cell("change-when", "changes.col.when", when),
      cell("change-what", "changes.col.what", el("code", { text: itemsWords(c) })),
      cell("change-asked", "changes.col.asked", asked),
      entries,
      cell("change-state", "changes.col.state", state),
      el("td", { role: "cell", "data-testid": "change-action" }, action),
    );
  }
}
