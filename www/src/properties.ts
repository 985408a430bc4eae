// The Properties dialog for one or several entries of a folder: facts (with
// the three property queries for one entry), owner and group, the
// permission grid in sync with its octal and letter forms, Apply, and the
// separate action that changes what the selected folders enclose.
import * as api from "./api";
import { applyChanges } from "./apply_preview";
import type { Param } from "./api";
import * as g from "./grid";
import { byId, el } from "./dom";
import type { Entry, FolderInfo } from "./folder";
import * as fmt from "./format";
import { errorText, t } from "./messages";
import * as m from "./mode";
import { Account, Picker } from "./picker";
import { join } from "./route";
import { followPreview, TaskPanel } from "./jobs";
import type { ChangeSpec, Preview } from "./task_store";
import { AclPart } from "./acl_part";

export interface Share {
  name: string;
  path: string;
  realPath: string;
  kind: string;
  privilege: "rw" | "ro";
  readOnly: boolean;
  encrypted: boolean;
  acl: boolean;
}

export interface Context {
  folder: FolderInfo;
  share: Share | undefined;
  admin: boolean;
  account: string;
}

// How long the recursive preview waits for edits to pause before asking.
const PREVIEW_PAUSE_MS = 250;

function modeOf(e: Entry): number {
  return parseInt(e.mode ?? "0", 8);
}

// The ACL owner as the Owner field names an account: its login name and id
// ("tarn_t_alice (1001)"), after its full name when it has one. The reply
// gives the full name only ("name", and in "value" too); on these file
// systems the ACL owner is the entry's owner (its group for "group"), whose
// login name and id the folder listing has.
export function aclOwnerName(reply: { name: string; type: string }, e: Entry): string {
  const [account, id] = reply.type === "group" ? [e.group, e.gid] : [e.owner, e.uid];
  if (!account || id === undefined) return reply.name;
  const named = t("owner.option", { name: account, id });
  return reply.name && reply.name !== account ? t("props.aclOwnerFull", { fullName: reply.name, account: named }) : named;
}

export class PropertiesDialog {
  private readonly dialog = byId<HTMLDialogElement>("properties");
  private readonly owner = new Picker(byId("owner-picker"), "users", t("owner.owner"), "owner-picker");
  private readonly group = new Picker(byId("group-picker"), "groups", t("owner.group"), "group-picker");
  private readonly octal = byId<HTMLInputElement>("perm-octal");
  private readonly text = byId<HTMLInputElement>("perm-text");
  private readonly boxes: HTMLInputElement[] = [];
  private readonly specials: HTMLInputElement[] = [];
  private readonly words: HTMLElement[] = [];
  private entries: Entry[] = [];
  private ctx: Context | null = null;
  private grid: g.Grid = g.gridOf([0]);
  private editable = false;
  private previewToken = 0;
  onClose: () => void = () => {};
  // After the ACL editor wrote a change (the folder is to be read anew).
  onAclChanged: () => void = () => {};
  private readonly acl = new AclPart();

  constructor(private readonly jobs: TaskPanel) {
    this.buildGrid();
    this.octal.addEventListener("input", () => this.octalTyped());
    this.text.addEventListener("input", () => this.textTyped());
    byId("props-close").addEventListener("click", () => this.dialog.close());
    this.dialog.addEventListener("close", () => this.onClose());
    byId("props-apply").addEventListener("click", () => this.apply(false));
    byId("recur-open").addEventListener("click", () => this.openRecursive());
    byId("recur-back").addEventListener("click", () => this.closeRecursive());
    byId("recur-confirm").addEventListener("click", () => this.apply(true));
    byId("owner-suggest-button").addEventListener("click", () => this.useSuggestedGroup());
    // The folder mode field is followed as it is typed; its "change" on
    // leaving it (a click on the confirmation) must not start the preview
    // again and disable the very button being clicked.
    for (const input of document.querySelectorAll<HTMLInputElement>("#recur-options input:not([type=text]):not(#recur-folder-mode)")) {
      input.addEventListener("change", () => this.recursiveOptionsChanged());
    }
    byId("recur-folder-mode").addEventListener("input", () => this.recursiveOptionsChanged());
    this.owner.onPick = (account) => this.ownerPicked(account);
    this.group.onPick = () => this.editsChanged();
    this.acl.editor.onChanged = () => this.onAclChanged();
    this.acl.editor.tree = {
      // As for modes: the dialog gives way to the panel, and comes back with the refusal.
      start: async (path, change, label) => {
        this.dialog.close();
        const error = await this.jobs.startAcl(path, change, label);
        if (error) this.dialog.showModal();
        return error;
      },
      previewText,
    };
    this.owner.onUnresolved = this.group.onUnresolved = () => this.editsChanged();
  }

  get isOpen(): boolean {
    return this.dialog.open;
  }

  close(): void {
    if (this.dialog.open) this.dialog.close();
  }

  private buildGrid(): void {
    const body = byId("perm-body");
    for (const cls of m.classes) {
      const row = el("tr", {}, el("th", { scope: "row", text: t("perm.class." + cls) }));
      for (const right of m.rights) {
        const box = el("input", {
          type: "checkbox",
          "data-testid": "perm-" + cls + "-" + right,
          "aria-label": t("perm.cell", { cls: t("perm.class." + cls), right: t("perm.right." + right).toLowerCase() }),
        });
        const index = this.boxes.length;
        box.addEventListener("click", (e) => this.boxClicked(e, index));
        this.boxes.push(box);
        row.append(el("td", {}, box));
      }
      const words = el("td", { className: "words", "data-testid": "perm-words-" + cls });
      this.words.push(words);
      row.append(words);
      body.append(row);
    }
    const specials = byId("perm-specials");
    g.specialNames.forEach((name, index) => {
      const box = el("input", { type: "checkbox", id: "perm-" + name, "data-testid": "perm-" + name });
      box.addEventListener("click", (e) => this.specialClicked(e, index));
      this.specials.push(box);
      specials.append(el("label", {}, box, " " + t("perm." + name)));
    });
  }

  async open(entries: Entry[], ctx: Context): Promise<void> {
    this.entries = entries;
    this.ctx = ctx;
    const many = entries.length > 1;
    byId("props-title").textContent = many
      ? fmt.tn("props.title.many", entries.length)
      : t("props.title.one", { name: entries[0].name });
    byId("props-status").textContent = "";
    this.closeRecursive();
    this.showNotices();
    this.showFacts();
    this.showOwners();
    this.initPermissions();
    byId("recur").hidden = !entries.some((e) => e.type === "folder");
    const { share, admin, account } = ctx;
    this.acl.open(entries, { folderPath: ctx.folder.path, aclShare: !!share?.acl, admin, account, mayChange: !this.changeRefusal() });
    if (!this.dialog.open) this.dialog.showModal();
    if (!many) await this.queryOne(entries[0]);
  }

  // The entries again after a change (the folder was read anew).
  // A change still being made in the dialog is kept as it is: reading the
  // entries anew would put every field back.
  refresh(entries: Entry[]): void {
    if (!this.dialog.open || !this.ctx || entries.length === 0) return;
    const edited = this.owner.changed() || this.group.changed() || this.owner.problem() || this.group.problem();
    if (this.modeChanged() || this.modeError() || edited || !byId("recur-panel").hidden || this.acl.editor.dirty) return;
    const status = byId("props-status").textContent;
    this.open(entries, this.ctx).then(() => (byId("props-status").textContent = status));
  }

  private changeRefusal(): string {
    const share = this.ctx!.share;
    if (share?.readOnly) return t("props.notice.readOnly");
    if (share && share.privilege !== "rw") return t("props.notice.roPrivilege");
    return "";
  }

  private showNotices(): void {
    const box = byId("props-notices");
    box.replaceChildren();
    const share = this.ctx!.share;
    const notices: string[] = [];
    if (share?.acl) notices.push(t("props.notice.acl"));
    const refusal = this.changeRefusal();
    if (refusal) notices.push(refusal);
    for (const text of notices) box.append(el("p", { className: "notice", role: "note", "data-testid": "props-notice", text }));
  }

  private fact(list: HTMLElement, key: string, value: string | Node, testid: string, title?: string): HTMLElement {
    const dd = el("dd", { "data-testid": testid, title }, value);
    list.append(el("dt", { text: t(key) }), dd);
    return dd;
  }

  private showFacts(): void {
    const list = byId("props-facts");
    list.replaceChildren();
    const folder = this.ctx!.folder;
    const entries = this.entries;
    if (entries.length === 1) {
      const e = entries[0];
      this.fact(list, "props.path", join(folder.path, e.name), "fact-path");
      const type = e.type === "link" && e.target ? t("type.link") + " (" + t("link.to", { target: e.target }) + ")" : t("type." + e.type);
      this.fact(list, "props.type", type, "fact-type");
      if (e.type !== "folder") this.fact(list, "props.size", fmt.size(e.size ?? 0), "fact-size", fmt.exactSize(e.size ?? 0));
      this.fact(list, "props.sizeOnDisk", e.type === "folder" ? t("props.sizeOnDiskFolder") : t("props.loading"), "fact-disk");
      this.fact(list, "props.modified", t("props.loading"), "fact-mtime");
      this.fact(list, "props.aclOwner", t("props.loading"), "fact-acl-owner");
      return;
    }
    const shown = entries.slice(0, 5).map((e) => e.name).join(", ");
    const more = entries.length > 5 ? " " + fmt.tn("props.many.more", entries.length - 5) : "";
    this.fact(list, "props.path", join(folder.path, "") + " — " + shown + more, "fact-path");
    const types = new Set(entries.map((e) => e.type));
    this.fact(list, "props.type", types.size === 1 ? t("type." + [...types][0]) : t("type.mixed"), "fact-type");
    // A folder's size is not counted: folders alone have no size to add up,
    // and with files among them the sum is the files' only.
    const files = entries.filter((e) => e.type !== "folder");
    const bytes = files.reduce((sum, e) => sum + (e.size ?? 0), 0);
    if (!files.length) this.fact(list, "props.size", t("props.sizeFolders"), "fact-size");
    else if (files.length < entries.length) {
      this.fact(list, "props.size", t("props.sizeFilesOnly", { size: fmt.size(bytes), files: fmt.tn("n.files", files.length) }), "fact-size", fmt.exactSize(bytes));
    } else this.fact(list, "props.size", fmt.size(bytes), "fact-size", fmt.exactSize(bytes));
  }

  // The three property queries of one entry, each answer in its own place.
  private async queryOne(e: Entry): Promise<void> {
    const path = join(this.ctx!.folder.realPath, e.name);
    const entries = this.entries;
    const current = () => this.entries === entries;
    const jobs: Promise<void>[] = [];
    if (e.type !== "folder") {
      jobs.push(
        api.entryProperty<{ diskSize: string }>("CompressSize", path).then((r) => {
          if (!current()) return;
          const dd = byId("props-facts").querySelector<HTMLElement>("[data-testid=fact-disk]")!;
          if (r.success) {
            dd.textContent = fmt.size(Number(r.data.diskSize));
            dd.title = fmt.exactSize(Number(r.data.diskSize));
          } else dd.textContent = errorText(r.error.code);
        }),
      );
    }
    jobs.push(
      api.entryProperty<{ mtime: string }>("Mtime", path).then((r) => {
        if (!current()) return;
        const dd = byId("props-facts").querySelector<HTMLElement>("[data-testid=fact-mtime]")!;
        if (r.success) {
          const seconds = Number(r.data.mtime);
          dd.textContent = fmt.relativeTime(seconds) + " (" + fmt.exactTime(seconds) + ")";
          dd.dataset.seconds = r.data.mtime;
        } else dd.textContent = errorText(r.error.code);
      }),
    );
    jobs.push(
      api.entryProperty<{ name: string; type: string; hasPrivilege: boolean }>("ACLOwner", path).then(
        (r) => {
          if (!current()) return;
          const dd = byId("props-facts").querySelector<HTMLElement>("[data-testid=fact-acl-owner]")!;
          if (r.success) {
            const type = t(r.data.type === "group" ? "props.aclGroup" : "props.aclUser");
            dd.replaceChildren(
              el("span", { "data-testid": "fact-acl-name", text: t("props.aclOwnerValue", { name: aclOwnerName(r.data, e), type }) }),
              el("br"),
              el("span", { "data-testid": "fact-take", text: t(r.data.hasPrivilege ? "props.mayTake" : "props.mayNotTake") }),
            );
          } else dd.textContent = r.error.code === 443 ? t("props.noAcl") : errorText(r.error.code);
        },
      ),
    );
    await Promise.all(jobs);
  }

  private showOwners(): void {
    const { admin } = this.ctx!;
    const entries = this.entries;
    const same = <K extends keyof Entry>(key: K) => entries.every((e) => e[key] === entries[0][key]);
    const ownerAccount = (name?: string, id?: number): Account | null =>
      id === undefined ? null : { name: name || String(id), fullName: "", id };
    this.owner.set(
      same("uid") ? ownerAccount(entries[0].owner, entries[0].uid) : null,
      same("uid") ? undefined : t("owner.mixed"),
    );
    this.group.set(
      same("gid") ? ownerAccount(entries[0].group, entries[0].gid) : null,
      same("gid") ? undefined : t("owner.mixed"),
    );
    const canChange = admin && !this.changeRefusal();
    this.owner.setReadOnly(!canChange);
    this.group.setReadOnly(!canChange);
    const why = byId("owner-why");
    why.hidden = admin;
    why.textContent = admin ? "" : t("owner.readOnlyWhy");
    byId("owner-suggest").hidden = true;
  }

  private suggested: { name: string; id: number } | null = null;

  private async ownerPicked(account: Account): Promise<void> {
    this.editsChanged();
    const reply = await api.userGroups<{ groups: { name: string; gid: number; primary: boolean }[] }>(account.name);
    const box = byId("owner-suggest");
    if (!reply.success) {
      box.hidden = true;
      return;
    }
    const primary = reply.data.groups.find((g) => g.primary);
    if (!primary || this.group.current() === primary.name) {
      box.hidden = true;
      return;
    }
    this.suggested = { name: primary.name, id: primary.gid };
    byId("owner-suggest-button").textContent = t("owner.useOwnGroup", { user: account.name, group: primary.name });
    box.hidden = false;
  }

  private useSuggestedGroup(): void {
    if (!this.suggested) return;
    this.group.choose({ name: this.suggested.name, fullName: "", id: this.suggested.id });
    byId("owner-suggest").hidden = true;
    this.editsChanged();
    this.group.input.focus();
  }

  // Permissions: states of the nine boxes and the three special bits.
  private initPermissions(): void {
    this.grid = g.gridOf(this.entries.map(modeOf));
    const { admin, account } = this.ctx!;
    const notOwned = this.entries.find((e) => e.owner !== account);
    const unreadable = this.entries.find((e) => e.statusError !== undefined);
    const refusal = this.changeRefusal() || (this.ctx!.share?.acl ? t("props.notice.acl") : "");
    const why = byId("perm-why");
    if (refusal) {
      this.editable = false;
      why.textContent = "";
    } else if (unreadable) {
      // Its mode is not known: boxes drawn from a guess would be applied.
      this.editable = false;
      why.textContent = t("perm.unreadable", { name: unreadable.name, reason: errorText(unreadable.statusError!) });
    } else if (!admin && notOwned) {
      this.editable = false;
      why.textContent = t("perm.notOwner", { owner: notOwned.owner || String(notOwned.uid) });
    } else {
      this.editable = true;
      why.textContent = "";
    }
    why.hidden = why.textContent === "";
    const many = this.entries.length > 1;
    for (const box of this.boxes) box.disabled = !this.editable;
    for (const box of this.specials) box.disabled = !this.editable || many;
    byId("perm-specials-why").hidden = !many;
    byId("perm-specials-why").textContent = many ? t("perm.specialsMany") : "";
    this.octal.readOnly = this.text.readOnly = !this.editable;
    byId<HTMLButtonElement>("props-apply").disabled = !this.editable && !(admin && !this.changeRefusal());
    byId<HTMLButtonElement>("recur-open").disabled = byId<HTMLButtonElement>("props-apply").disabled;
    this.renderPermissions(null);
  }

  // Draws every form from the states, except the field being typed in.
  private renderPermissions(typing: HTMLInputElement | null): void {
    const set = (box: HTMLInputElement, state: m.Bit) => {
      box.indeterminate = state === "keep";
      box.checked = state === "set";
    };
    this.boxes.forEach((box, i) => set(box, this.grid.bits[i]));
    this.specials.forEach((box, i) => set(box, this.grid.specials[i]));
    const mode = g.modeOf(this.grid);
    if (typing !== this.octal) this.octal.value = mode === null ? t("perm.mixedOctal") : m.toOctal(mode);
    if (typing !== this.text) this.text.value = mode === null ? t("perm.mixedOctal") : m.toText(mode);
    const isFolder = this.entries.every((e) => e.type === "folder");
    this.words.forEach((words, k) => (words.textContent = t(g.classWordsKey(this.grid, k, isFolder))));
    this.showModeError(null, "");
    this.acl.modeChanged(this.modeChanged() ? mode : null);
    this.editsChanged();
  }

  // The octal or letter field that does not hold a mode, with its message
  // ("" and null: both fields hold the mode shown).
  private showModeError(field: HTMLInputElement | null, message: string): void {
    byId("perm-octal-error").textContent = message;
    for (const f of [this.octal, this.text]) {
      if (f === field) f.setAttribute("aria-invalid", "true");
      else f.removeAttribute("aria-invalid");
    }
  }

  private modeError(): string {
    return byId("perm-octal-error").textContent ?? "";
  }

  private boxClicked(e: MouseEvent, index: number): void {
    if (!this.editable) {
      e.preventDefault();
      return;
    }
    this.grid = g.clickBit(this.grid, index);
    // The browser toggles the box itself; drawing after the click keeps the
    // three-state cycle.
    queueMicrotask(() => this.renderPermissions(null));
  }

  private specialClicked(e: MouseEvent, index: number): void {
    if (!this.editable || this.entries.length > 1) {
      e.preventDefault();
      return;
    }
    this.grid = g.clickSpecial(this.grid, index);
    queueMicrotask(() => this.renderPermissions(null));
  }

  // The octal or the letter field typed in: the grid follows, or the field
  // is marked as holding no mode.
  private modeTyped(field: HTMLInputElement, mode: number | null, invalidKey: string): void {
    const next = g.typed(this.grid, mode, invalidKey);
    if ("error" in next) {
      this.showModeError(field, t(next.error));
      this.editsChanged();
      return;
    }
    this.grid = next.grid;
    this.renderPermissions(field);
  }

  private octalTyped(): void {
    this.modeTyped(this.octal, m.parseOctal(this.octal.value), "perm.octalInvalid");
  }

  private textTyped(): void {
    this.modeTyped(this.text, m.parseText(this.text.value), "perm.textInvalid");
  }

  private modeChanged(): boolean {
    return g.changed(this.grid);
  }

  private spec(recursive: boolean): ChangeSpec {
    const share = this.ctx!.share;
    const spec: ChangeSpec = {
      mode: g.modeParam(this.grid),
      shareRealPath: share?.realPath ?? this.ctx!.folder.realPath,
      sharePath: share?.path ?? this.ctx!.folder.share,
    };
    const owner = this.owner.changed();
    const group = this.group.changed();
    if (owner) spec.owner = owner;
    if (group) spec.group = group;
    if (recursive) {
      const folderMode = this.folderMode();
      if (this.modeChanged() || folderMode) spec.modeRecursive = true;
      if (owner || group) spec.ownerRecursive = true;
      if (folderMode) spec.folderMode = folderMode;
      if (byId<HTMLInputElement>("recur-exec-only").checked) spec.execOnly = true;
    }
    return spec;
  }

  private setParams(recursive: boolean): Record<string, Param> {
    const folder = this.ctx!.folder;
    return api.setParams(
      this.spec(recursive),
      this.entries.map((e) => join(folder.realPath, e.name)),
      this.entries.map(() => folder.path),
    );
  }

  // The host gives folders a mode of their own for one item at a time, so
  // with several selected the choice is not offered: their folders would
  // silently get the files' mode.
  private folderMode(): string | null {
    const own = document.querySelector<HTMLInputElement>("input[name=recur-folders][value=own]")!;
    const field = byId<HTMLInputElement>("recur-folder-mode");
    const one = this.entries.length === 1;
    own.disabled = !one;
    byId("recur-folder-one").hidden = one;
    if (!one && own.checked) {
      own.checked = false;
      document.querySelector<HTMLInputElement>("input[name=recur-folders][value=same]")!.checked = true;
    }
    field.disabled = !own.checked;
    if (!own.checked) {
      field.removeAttribute("aria-invalid");
      return null;
    }
    const mode = m.parseOctal(field.value);
    if (mode === null) field.setAttribute("aria-invalid", "true");
    else field.removeAttribute("aria-invalid");
    return mode === null ? null : m.toOctal(mode);
  }

  // What stops a change from being sent as the fields stand: an owner or
  // group typed and not chosen, a mode field or the folders' mode that
  // holds no mode. "" when nothing does.
  private refusal(recursive: boolean): string {
    const unresolved = this.owner.problem() || this.group.problem();
    if (unresolved) return unresolved;
    if (this.modeError()) return this.modeError();
    if (recursive && this.folderMode() === null && !byId<HTMLInputElement>("recur-folder-mode").disabled) {
      return t("recur.folderModeInvalid");
    }
    return "";
  }

  private nothingToDo(recursive: boolean): boolean {
    const spec = this.spec(recursive);
    return !this.modeChanged() && !spec.owner && !spec.group && !spec.folderMode;
  }

  // The change's name in the panel: what it sets, on what. The mode is the
  // octal one for one entry and the letters for several (none when bits
  // are kept as each entry has them), then the folders' own; owner and
  // group are named only when changed.
  private label(recursive: boolean): string {
    const spec = this.spec(recursive);
    const what0 = this.entries.length === 1 ? this.entries[0].name : fmt.tn("jobs.manyItems", this.entries.length);
    const what = recursive ? t("jobs.recursive", { what: what0 }) : what0;
    const modes: string[] = [];
    const current = g.modeOf(this.grid);
    if (this.modeChanged() && current !== null) modes.push(this.entries.length === 1 ? m.toOctal(current) : m.toText(current));
    if (spec.folderMode) modes.push(t("changes.folderMode", { mode: spec.folderMode }));
    const who = spec.owner && spec.group ? "OwnerGroup" : spec.owner ? "Owner" : spec.group ? "Group" : "";
    if (!this.modeChanged() && !spec.folderMode) return t("jobs.set" + who, { what });
    const mode = modes.join(", ");
    return mode ? t("jobs.mode" + who, { mode, what }) : t("jobs.modeAny" + who, { what });
  }

  private async apply(recursive: boolean): Promise<void> {
    const status = byId("props-status");
    const refused = this.refusal(recursive);
    if (refused) {
      status.textContent = this.refusalShown = refused;
      return;
    }
    if (this.nothingToDo(recursive)) {
      status.textContent = t("apply.nothing");
      return;
    }
    const params = this.setParams(recursive);
    const spec = this.spec(recursive);
    const label = this.label(recursive);
    // The dialog is modal: it closes so that the change can be followed
    // and cancelled in the panel, where the focus goes.
    this.dialog.close();
    const error = await this.jobs.start(params, label, spec);
    if (error) {
      this.dialog.showModal();
      status.textContent = error;
    }
  }

  // "Apply to enclosed files and folders": a preview of what would change
  // (TARN.Ondel.Preview, the same walk reading only) before the confirmation.
  private openRecursive(): void {
    byId("recur-panel").hidden = false;
    byId("recur-open").hidden = true;
    this.editsChanged();
  }

  // Every edit in the dialog: the preview of what folders enclose, when it
  // is open, answers for the change as it now stands, or the confirmation
  // stays disabled.
  private editsChanged(): void {
    // A refusal shown under Apply goes once the edit has mended it.
    const status = byId("props-status");
    if (status.textContent && status.textContent === this.refusalShown && !this.refusal(false)) status.textContent = "";
    this.showApplyChanges();
    if (byId("recur-panel").hidden) return;
    const spec = this.spec(false);
    byId("recur-owner-too").hidden = !(spec.owner || spec.group);
    // The answer shown stands while the question is the same. Otherwise
    // "Change them" waits for the new one, asked once the edits pause: each
    // box and keystroke would start a walk of the whole tree.
    if (!this.refusal(true) && this.previewed && JSON.stringify(this.setParams(true)) === this.previewed) return;
    this.previewToken++;
    this.previewed = "";
    byId<HTMLButtonElement>("recur-confirm").disabled = true;
    byId("recur-preview").textContent = t("recur.previewing");
    window.clearTimeout(this.previewTimer);
    this.previewTimer = window.setTimeout(() => void this.runPreview(), PREVIEW_PAUSE_MS);
  }

  // One entry: what Apply will change, beside it, each value from what
  // the entry has to what the dialog holds. Nothing while the fields hold
  // something Apply would refuse, or when nothing would change.
  private showApplyChanges(): void {
    const out = byId("props-will");
    const e = this.entries.length === 1 ? this.entries[0] : undefined;
    const changes =
      e && e.statusError === undefined && !this.refusal(false)
        ? applyChanges(
            { mode: modeOf(e), owner: e.owner || String(e.uid), group: e.group || String(e.gid) },
            { grid: this.grid, owner: this.owner.changed(), group: this.group.changed() },
          )
        : [];
    const words = changes.map((c) => t("apply.will." + c.what, { from: c.from, to: c.to }));
    out.textContent = words.length ? t("apply.will", { list: fmt.list(words) }) : "";
    out.hidden = !words.length;
  }

  private previewTimer = 0;
  private refusalShown = "";

  private closeRecursive(): void {
    window.clearTimeout(this.previewTimer);
    this.previewToken++;
    this.previewed = "";
    byId("recur-panel").hidden = true;
    byId("recur-open").hidden = false;
    byId("recur-preview").textContent = "";
  }

  private recursiveOptionsChanged(): void {
    this.folderMode();
    this.editsChanged();
  }

  private previewed = "";

  private async runPreview(): Promise<void> {
    // Called by editsChanged, which has already disabled "Change them". A
    // field that holds no mode is refused before anything is asked.
    const refused = this.refusal(true);
    if (refused) {
      byId("recur-preview").textContent = refused;
      return;
    }
    const key = JSON.stringify(this.setParams(true));
    this.previewed = "";
    const token = ++this.previewToken;
    const confirm = byId<HTMLButtonElement>("recur-confirm");
    const out = byId("recur-preview");
    confirm.disabled = true;
    if (this.nothingToDo(true)) {
      out.textContent = t("apply.nothing");
      return;
    }
    out.textContent = t("recur.previewing");
    const p = await followPreview(await api.startPreview(this.setParams(true)), out, () => token !== this.previewToken);
    if (!p) return;
    out.textContent = previewText(p);
    this.previewed = key;
    confirm.disabled = false;
  }
}

// "12,408 entries will change (9,001 files, 3,407 folders), 3 links and
// 1 other mount are skipped, 20 already right." from a preview's counts.
export function previewText(p: Preview): string {
  const parts = [
    t("recur.preview", {
      changing: fmt.tn("n.entries", p.files + p.folders),
      files: fmt.tn("n.files", p.files),
      folders: fmt.tn("n.folders", p.folders),
    }),
  ];
  const skipped = (
    [
      ["n.links", p.links],
      ["n.mounts", p.mounts],
      ["n.hidden", p.hidden],
      ["n.notOwned", p.notOwned],
      ["n.hardLinks", p.hardLinks ?? 0],
    ] as [string, number][]
  ).filter(([, n]) => n > 0);
  if (skipped.length) {
    const list = fmt.list(skipped.map(([key, n]) => fmt.tn(key, n)));
    parts.push(fmt.tn("recur.previewSkipped", skipped.reduce((sum, [, n]) => sum + n, 0), { list }));
  }
  if (p.unchanged) parts.push(fmt.tn("recur.previewUnchanged", p.unchanged));
  let text = parts.join(", ") + ".";
  if (p.failed) text += " " + t("recur.previewFailed", { failed: fmt.tn("n.entries", p.failed) });
  return text;
}
