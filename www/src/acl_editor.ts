// The access control list editor of one entry in the Properties dialog: the
// table of its entries with what each gets in effect under the mask, the
// mask itself, for a folder the table of what new entries inside get, the
// presets, "Check access for…", and Apply. The rules live in acl_state.ts;
// this draws them and sends what they build.
import { AclChange, aclEffective, AclEffectiveReply, aclGet, AclReply, aclSet, aclSetTree } from "./api";
import * as s from "./acl_state";
import { el } from "./dom";
import * as fmt from "./format";
import { errorText, t } from "./messages";
import * as m from "./mode";
import { followPreview } from "./jobs";
import { Picker } from "./picker";
import type { Preview } from "./task_store";

const rightNames: (keyof s.Rights)[] = ["read", "write", "execute"];
// How long the tree's preview waits for edits to pause before asking.
const PREVIEW_PAUSE_MS = 250;

// What the dialog lends the editor for a change of a folder's tree: the
// task panel that runs and follows it, and the words of a preview's counts.
export interface TreeHooks {
  start(path: string, change: AclChange, label: string): Promise<string>;
  previewText(p: Preview): string;
}


// Words for a set of rights, as the mode grid says them for its owner row.
export function rightsWords(r: s.Rights, isFolder: boolean): string {
  const bits = (r.read ? 0o400 : 0) | (r.write ? 0o200 : 0) | (r.execute ? 0o100 : 0);
  return t(m.accessKey(bits, "owner", isFolder));
}

function lostWords(lost: (keyof s.Rights)[]): string {
  return fmt.list(lost.map((k) => t("perm.right." + k).toLowerCase()));
}

// "Owner (alice)", "User bob", "Owning group (users)", "Group staff", "Everyone else"
export function whoWords(row: s.Row): string {
  if (row.tag === "other") return t("acl.who.other");
  if (row.tag === "user") return t("acl.who.user", { name: row.name });
  if (row.tag === "group") return t("acl.who.group", { name: row.name });
  const key = row.tag === "user_obj" ? "acl.who.owner" : "acl.who.owningGroup";
  return row.name ? t(key + "Named", { name: row.name }) : t(key);
}

interface Edited {
  before: s.Table;
  after: s.Table;
}

// One table of entries (the access ACL, or the default one) with its mask,
// its rows' boxes and "add a user / a group".
class TableView {
  readonly root: HTMLElement;
  private readonly body: HTMLTableSectionElement;
  private readonly maskLine: HTMLElement;
  private readonly adders: HTMLElement;
  private readonly byName: HTMLElement;
  private readonly addUser: Picker;
  private readonly addGroup: Picker;
  edited: Edited = { before: { rows: [], mask: null, maskMode: "stored" }, after: { rows: [], mask: null, maskMode: "stored" } };
  editable = false;
  admin = false;
  isFolder = false;
  onChange: () => void = () => {};

  constructor(
    private readonly id: "access" | "default",
    caption: string,
  ) {
    this.body = el("tbody");
    const head = el(
      "tr",
      {},
      el("th", { scope: "col", text: t("acl.col.who") }),
      ...rightNames.map((r) => el("th", { scope: "col", text: t("perm.right." + r) })),
      el("th", { scope: "col", text: t("acl.col.effective") }),
      el("td"),
    );
    const table = el("table", { className: "acl-table", "data-testid": "acl-" + id }, el("caption", { text: caption }), el("thead", {}, head), this.body);
    this.maskLine = el("div", { className: "acl-mask", "data-testid": "acl-" + id + "-mask" });
    const userBox = el("div", { className: "picker" });
    const groupBox = el("div", { className: "picker" });
    this.addUser = new Picker(userBox, "users", t(id === "access" ? "acl.addUser" : "acl.addUserDefault"), "acl-" + id + "-add-user");
    this.addGroup = new Picker(groupBox, "groups", t(id === "access" ? "acl.addGroup" : "acl.addGroupDefault"), "acl-" + id + "-add-group");
    this.addUser.onPick = (a) => this.added("user", a.name, a.id, this.addUser);
    this.addGroup.onPick = (a) => this.added("group", a.name, a.id, this.addGroup);
    this.adders = el("div", { className: "owners acl-add" }, userBox, groupBox);
    this.byName = el("div", { className: "owners acl-add" }, this.nameAdder("user"), this.nameAdder("group"));
    this.root = el("div", { className: "acl-part" }, el("div", { className: "acl-scroll" }, table), this.maskLine, this.adders, this.byName);
  }

  // Only administrators may list the accounts: anyone else names the user
  // or group, which the service looks up when the change is applied.
  private nameAdder(tag: "user" | "group"): HTMLElement {
    const id = `acl-${this.id}-${tag}-name`;
    const field = el("input", { id, autocomplete: "off", spellcheck: "false", "data-testid": id });
    const button = el("button", { type: "button", "data-testid": id + "-add", text: t("acl.add") });
    const add = () => {
      const name = field.value.trim();
      if (!name) return;
      field.value = "";
      this.added(tag, name, undefined, null);
    };
    button.addEventListener("click", add);
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      add();
    });
    const label = t(tag === "user" ? "acl.addUserNamed" : "acl.addGroupNamed");
    return el("div", { className: "picker" }, el("label", { for: id, text: label }), field, " ", button);
  }

  private added(tag: "user" | "group", name: string, id: number | undefined, picker: Picker | null): void {
    // A new entry starts with read (and, for a folder, opening it).
    this.update(s.addRow(this.edited.after, tag, name, id, { read: true, write: false, execute: this.isFolder }));
    picker?.set(null);
    const key = s.rowKey({ tag, name, read: false, write: false, execute: false });
    this.body.querySelector<HTMLInputElement>(`input[data-testid="acl-${this.id}-${key}-read"]`)?.focus();
  }

  update(after: s.Table): void {
    this.edited = { ...this.edited, after };
    this.render();
    this.onChange();
  }

  render(): void {
    const table = this.edited.after;
    this.adders.hidden = !this.editable || !this.admin;
    this.byName.hidden = !this.editable || this.admin;
    this.body.replaceChildren(
      ...table.rows.map((row, index) => {
        const key = s.rowKey(row);
        const who = whoWords(row);
        const { effective, lost } = s.effectiveOf(table, row);
        const cells = rightNames.map((right) => {
          const box = el("input", {
            type: "checkbox",
            "data-testid": `acl-${this.id}-${key}-${right}`,
            "aria-label": t("perm.cell", { cls: who, right: t("perm.right." + right).toLowerCase() }),
          });
          box.checked = row[right];
          box.disabled = !this.editable;
          box.addEventListener("change", () => this.update(s.setRight(this.edited.after, index, right, box.checked)));
          return el("td", {}, box);
        });
        const words = el("td", { className: "words" + (lost.length ? " masked" : ""), "data-testid": `acl-${this.id}-${key}-effective` });
        words.append(rightsWords(effective, this.isFolder));
        if (lost.length) words.append(el("br"), el("span", { className: "why", text: t("acl.maskTakes", { rights: lostWords(lost) }) }));
        const remove = el("td");
        if (s.isNamed(row) && this.editable) {
          const button = el("button", {
            type: "button",
            className: "small",
            "data-testid": `acl-${this.id}-${key}-remove`,
            "aria-label": t("acl.removeRow", { who }),
            text: t("acl.remove"),
          });
          button.addEventListener("click", () => {
            this.update(s.removeRow(this.edited.after, key));
            this.addUser.input.focus();
          });
          remove.append(button);
        }
        return el("tr", { "data-key": key }, el("th", { scope: "row", text: who }), ...cells, words, remove);
      }),
    );
    this.renderMask();
  }

  // The mask: what it is, and where it comes from.
  private renderMask(): void {
    const table = this.edited.after;
    const mask = s.maskInForce(table);
    this.maskLine.replaceChildren();
    if (!mask) return;
    const boxes = rightNames.map((right) => {
      const box = el("input", { type: "checkbox", "data-testid": `acl-${this.id}-mask-${right}` });
      box.checked = mask[right];
      box.disabled = !this.editable;
      box.addEventListener("change", () => this.update(s.setMask(this.edited.after, { ...mask, [right]: box.checked })));
      return el("label", {}, box, " " + t("perm.right." + right));
    });
    const source = table.maskMode === "auto" ? "acl.maskAuto" : table.maskMode === "set" ? "acl.maskSet" : "acl.maskStored";
    this.maskLine.append(
      el("fieldset", {}, el("legend", { text: t("acl.mask") }), ...boxes),
      el("p", { className: "why", text: t("acl.maskExplained") + " " + t(source) }),
    );
  }
}

export interface AclTarget {
  path: string; // the entry's request form
  isFolder: boolean;
  admin: boolean;
  account: string;
  editable: boolean; // the owner or an administrator, on a share they may change
}

export class AclEditor {
  readonly root: HTMLElement;
  private readonly status: HTMLElement;
  private readonly body: HTMLElement;
  private readonly access = new TableView("access", t("acl.accessCaption"));
  private readonly defaults = new TableView("default", t("acl.defaultCaption"));
  private readonly defaultPart: HTMLElement;
  private readonly defaultNone: HTMLElement;
  private readonly presetBox: HTMLElement;
  private readonly presetShown: HTMLElement;
  private readonly applyButton: HTMLButtonElement;
  private readonly applyStatus: HTMLElement;
  private readonly removeAllButton: HTMLButtonElement;
  private readonly checkUser: Picker;
  private readonly checkGroup: Picker;
  private readonly checkGroupBox: HTMLElement;
  private readonly checkAnswer: HTMLElement;
  private readonly recurBox: HTMLElement;
  private readonly recurPanel: HTMLElement;
  private readonly recurPreview: HTMLElement;
  private readonly recurConfirm: HTMLButtonElement;
  private previewTimer = 0;
  private previewToken = 0;
  tree: TreeHooks | null = null;
  private target: AclTarget | null = null;
  private reply: AclReply | null = null;
  private ticket = 0;
  private appliedPath = "";
  // Called with the ACL as read or written, and after a change was written.
  onRead: (reply: AclReply | null) => void = () => {};
  onChanged: () => void = () => {};

  constructor() {
    this.status = el("p", { className: "why", "data-testid": "acl-status", "aria-live": "polite" });
    this.access.onChange = this.defaults.onChange = () => this.edited();
    const copy = el("button", { type: "button", "data-testid": "acl-default-copy", text: t("acl.sameAsAbove") });
    copy.addEventListener("click", () => {
      this.defaults.update(s.copyTable(this.access.edited.after));
      this.showDefaults();
    });
    const clear = el("button", { type: "button", "data-testid": "acl-default-clear", text: t("acl.defaultClear") });
    clear.addEventListener("click", () => {
      this.defaults.update({ rows: [], mask: null, maskMode: "auto" });
      this.showDefaults();
    });
    this.defaultNone = el("p", { className: "why", "data-testid": "acl-default-none", text: t("acl.defaultNone") });
    this.defaultPart = el(
      "div",
      { className: "acl-defaults" },
      el("h4", { text: t("acl.defaultHeading") }),
      this.defaultNone,
      this.defaults.root,
      el("p", { className: "acl-buttons" }, copy, " ", clear),
    );
    const select = el("select", { "data-testid": "acl-preset", id: "acl-preset" });
    select.append(el("option", { value: "", text: t("acl.presetNone") }), ...s.presets.map((p) => el("option", { value: p, text: t("acl.preset." + p) })));
    select.addEventListener("change", () => this.presetChosen(select.value as s.PresetName | ""));
    this.presetShown = el("div", { "data-testid": "acl-preset-entries", "aria-live": "polite" });
    this.presetBox = el("div", { className: "acl-presets" }, el("label", { for: "acl-preset", text: t("acl.presetLabel") }), " ", select, this.presetShown);
    this.applyButton = el("button", { type: "button", className: "primary", "data-testid": "acl-apply", text: t("acl.apply") });
    this.applyButton.addEventListener("click", () => void this.apply(false));
    this.removeAllButton = el("button", { type: "button", "data-testid": "acl-remove-all", text: t("acl.removeAll") });
    this.removeAllButton.addEventListener("click", () => void this.apply(true));
    this.applyStatus = el("span", { role: "status", "aria-live": "polite", "data-testid": "acl-apply-status" });
    const recurOpen = el("button", { type: "button", "data-testid": "acl-recur-open", text: t("acl.recurOpen") });
    this.recurPreview = el("p", { "data-testid": "acl-recur-preview", "aria-live": "polite" });
    this.recurConfirm = el("button", { type: "button", className: "primary danger", "data-testid": "acl-recur-confirm", text: t("recur.confirm") });
    this.recurConfirm.disabled = true;
    const recurBack = el("button", { type: "button", "data-testid": "acl-recur-back", text: t("recur.cancel") });
    this.recurPanel = el("div", {}, el("p", { text: t("acl.recurIntro") }), this.recurPreview, this.recurConfirm, " ", recurBack);
    this.recurPanel.hidden = true;
    this.recurBox = el("div", { className: "acl-recur" }, recurOpen, this.recurPanel);
    recurOpen.addEventListener("click", () => {
      recurOpen.hidden = true;
      this.recurPanel.hidden = false;
      this.schedulePreview();
    });
    recurBack.addEventListener("click", () => {
      this.closeTree();
      recurOpen.focus();
    });
    this.recurConfirm.addEventListener("click", () => void this.applyTree());
    const checkBox = el("div", { className: "picker" });
    this.checkUser = new Picker(checkBox, "users", t("acl.checkFor"), "acl-check-user");
    this.checkUser.onPick = (a) => void this.check({ user: a.name });
    this.checkGroupBox = el("div", { className: "picker" });
    this.checkGroup = new Picker(this.checkGroupBox, "groups", t("acl.checkForGroup"), "acl-check-group");
    this.checkGroup.onPick = (a) => void this.check({ group: a.name });
    this.checkAnswer = el("div", { className: "acl-answer", "data-testid": "acl-check-answer", "aria-live": "polite" });
    this.body = el(
      "div",
      {},
      this.access.root,
      this.defaultPart,
      this.presetBox,
      el("div", { className: "actions" }, this.applyButton, this.removeAllButton, this.applyStatus),
      this.recurBox,
      el("h4", { text: t("acl.checkHeading") }),
      el("div", { className: "owners" }, checkBox, this.checkGroupBox),
      this.checkAnswer,
    );
    this.root = el("div", { className: "acl-editor", "data-testid": "acl-editor" }, this.status, this.body);
  }

  // Reads the entry's ACLs and draws them; null when they cannot be read.
  async load(target: AclTarget): Promise<AclReply | null> {
    this.target = target;
    this.reply = null;
    const ticket = ++this.ticket;
    this.body.hidden = true;
    this.status.textContent = t("props.loading");
    this.checkAnswer.replaceChildren();
    // Read again after its own change, the entry still says it was applied.
    this.applyStatus.textContent = target.path === this.appliedPath ? t("acl.applied") : "";
    const reply = await aclGet(target.path);
    if (ticket !== this.ticket) return null;
    if (!reply.success) {
      this.status.textContent = errorText(reply.error.code);
      this.onRead(null);
      return null;
    }
    this.show(reply.data);
    return reply.data;
  }

  private show(reply: AclReply): void {
    const target = this.target!;
    this.reply = reply;
    this.status.textContent = reply.extended ? t("acl.extended") : t("acl.plain");
    for (const [view, entries] of [
      [this.access, reply.access],
      [this.defaults, reply.default ?? []],
    ] as const) {
      const table = s.tableOf(entries);
      view.edited = { before: table, after: table };
      view.editable = target.editable;
      view.admin = target.admin;
      view.isFolder = target.isFolder;
      view.render();
    }
    this.defaultPart.hidden = !target.isFolder;
    this.showDefaults();
    this.presetBox.hidden = !(target.editable && target.admin);
    this.presetShown.replaceChildren();
    this.presetBox.querySelector("select")!.value = "";
    this.applyButton.hidden = !target.editable;
    this.closeTree();
    this.recurBox.hidden = !target.editable || !target.isFolder || !this.tree;
    this.removeAllButton.hidden = !target.editable || !(reply.extended || (reply.default ?? []).length > 0);
    // Who may ask about whom: an administrator about anyone, a user about
    // themself alone.
    if (target.admin) this.checkUser.set(null);
    else this.checkUser.set(null, target.account);
    this.checkUser.setReadOnly(!target.admin);
    this.checkGroup.set(null);
    this.checkGroupBox.hidden = !target.admin;
    if (!target.admin) void this.check({ user: target.account });
    this.body.hidden = false;
    this.edited();
    this.onRead(reply);
  }

  private showDefaults(): void {
    const empty = this.defaults.edited.after.rows.length === 0;
    this.defaultNone.hidden = !empty;
    this.defaults.root.hidden = empty;
    const [copy, clear] = this.defaultPart.querySelectorAll<HTMLButtonElement>(".acl-buttons button");
    copy.hidden = !this.target?.editable;
    clear.hidden = empty || !this.target?.editable;
  }

  private change(): s.SetRequest {
    return s.request(this.access.edited, this.target?.isFolder ? this.defaults.edited : null);
  }

  private edited(): void {
    this.applyButton.disabled = !this.dirty;
    if (!this.recurPanel.hidden) this.schedulePreview();
    if (this.dirty) {
      this.appliedPath = "";
      if (this.applyStatus.textContent === t("acl.applied")) this.applyStatus.textContent = "";
    }
  }

  // Edits not applied yet.
  get dirty(): boolean {
    return this.reply !== null && !s.isEmpty(this.change());
  }

  private presetChosen(name: s.PresetName | ""): void {
    if (!name || !this.reply) return;
    const p = s.preset(name, s.tableOf(this.reply.access), this.target!.isFolder);
    this.access.update(p.access);
    if (p.defaults) this.defaults.update(p.defaults);
    this.showDefaults();
    const lines = s.entriesText(p.access, "");
    if (p.defaults) lines.push(...(p.defaults.rows.length ? s.entriesText(p.defaults, "default:") : [t("acl.presetNoDefault")]));
    this.presetShown.replaceChildren(
      el("p", { text: t("acl.presetWrites") }),
      el("ul", { className: "acl-lines" }, ...lines.map((line) => el("li", { text: line }))),
    );
  }

  // Applies the tables as edited, or removes every extended entry.
  async apply(removeAll: boolean): Promise<boolean> {
    if (!this.target) return false;
    const change = removeAll ? s.removeAllRequest : this.change();
    if (s.isEmpty(change)) return false;
    this.applyButton.disabled = true;
    this.applyStatus.textContent = t("acl.applying");
    const reply = await aclSet(this.target.path, change);
    if (!reply.success) {
      this.applyStatus.textContent = errorText(reply.error.code, reply.error.detail);
      this.edited();
      return false;
    }
    // The whole reply is read again: mode, owner and "extended" change with it.
    this.appliedPath = this.target.path;
    await this.load(this.target);
    this.onChanged();
    return true;
  }

  private closeTree(): void {
    window.clearTimeout(this.previewTimer);
    this.previewToken++;
    this.recurPanel.hidden = true;
    this.recurPreview.textContent = "";
    this.recurConfirm.disabled = true;
    (this.recurBox.firstChild as HTMLElement).hidden = false;
  }

  // The preview answers for the edits as they stand once they pause: each
  // box ticked would otherwise start a walk of the whole tree.
  private schedulePreview(): void {
    this.previewToken++;
    this.recurConfirm.disabled = true;
    this.recurPreview.textContent = t("recur.previewing");
    window.clearTimeout(this.previewTimer);
    this.previewTimer = window.setTimeout(() => void this.runPreview(), PREVIEW_PAUSE_MS);
  }

  private async runPreview(): Promise<void> {
    if (!this.target || !this.tree) return;
    const change = this.change();
    if (s.isEmpty(change)) {
      this.recurPreview.textContent = t("acl.recurNothing");
      return;
    }
    const token = ++this.previewToken;
    const out = this.recurPreview;
    const p = await followPreview(await aclSetTree(this.target.path, s.treeChange(change), true), out, () => token !== this.previewToken);
    if (!p) return;
    out.textContent = this.tree.previewText(p);
    this.recurConfirm.disabled = false;
  }

  private async applyTree(): Promise<void> {
    if (!this.target || !this.tree) return;
    const change = s.treeChange(this.change());
    const name = this.target.path.slice(this.target.path.lastIndexOf("/") + 1);
    const label = t("acl.treeLabel", { what: t("jobs.recursive", { what: name }) });
    this.recurConfirm.disabled = true;
    const error = await this.tree.start(this.target.path, change, label);
    if (error) {
      this.recurPreview.textContent = error;
      this.recurConfirm.disabled = false;
    }
  }

  // What an administrator's mode change would do to the ACL read, in words
  // ("" where the entry has no extended ACL, or nothing is changed).
  modeNote(mode: number | null): string {
    if (!this.reply?.extended || mode === null) return "";
    const effect = s.chmodEffect(s.tableOf(this.reply.access), mode);
    const parts = [t("acl.chmodMask", { mask: s.permText(effect.mask) })];
    for (const l of effect.limited) parts.push(t("acl.chmodLoses", { who: whoWords(l.row), rights: lostWords(l.lost) }));
    return parts.join(" ");
  }

  get extended(): boolean {
    return !!this.reply?.extended;
  }

  private async check(who: { user: string } | { group: string }): Promise<void> {
    if (!this.target) return;
    const ticket = this.ticket;
    this.checkAnswer.textContent = t("props.loading");
    const reply = await aclEffective(this.target.path, who);
    if (ticket !== this.ticket) return;
    if (!reply.success) {
      this.checkAnswer.textContent = errorText(reply.error.code);
      return;
    }
    this.checkAnswer.replaceChildren(...answerParts(reply.data));
  }
}

// The answer of "effective" in words: what, decided by which entry, and the
// folders on the way that stop it.
export function answerParts(a: AclEffectiveReply): HTMLElement[] {
  const may = rightsWords({ read: a.read, write: a.write, execute: a.execute }, a.isFolder);
  const key = a.account.type === "group" ? "acl.checkMayGroup" : "acl.checkMay";
  const out = [el("p", { "data-testid": "acl-check-may", text: t(key, { name: a.account.name, access: may }) })];
  const decided = a.steps.find((st) => st.matched) ?? a.steps[a.steps.length - 1];
  const rule = t("acl.rule." + a.decidedBy);
  let why = t("acl.checkWhy", { rule, perm: decided?.perm ?? a.effective });
  if (decided && decided.perm !== decided.effective) why += " " + t("acl.checkMasked", { effective: decided.effective });
  out.push(el("p", { "data-testid": "acl-check-why", text: why }));
  if (!a.reachable) {
    out.push(
      el("p", {
        className: "error",
        "data-testid": "acl-check-blocked",
        text: t("acl.checkBlocked", { name: a.account.name, folders: fmt.list(a.blockedFolders.map((f) => f.path)) }),
      }),
    );
  }
  return out;
}
