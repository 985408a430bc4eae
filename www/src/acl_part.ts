// Where the ACL editor sits in the Properties dialog: on a share managed by
// access control lists it is the Permissions part (the mode grid, which the
// service refuses there, is not shown); elsewhere it is an "Access control
// list" part under the mode grid, closed until opened. It also tells the
// mode grid what a mode change does to an extended ACL.
import { AclEditor } from "./acl_editor";
import { byId } from "./dom";
import type { Entry } from "./folder";
import { t } from "./messages";
import { join } from "./route";

export interface AclPartContext {
  folderPath: string; // the folder's request form
  aclShare: boolean;
  admin: boolean;
  account: string;
  mayChange: boolean; // the share lets this login change things
}

export class AclPart {
  readonly editor = new AclEditor();
  private readonly details = byId<HTMLDetailsElement>("acl-details");
  private readonly note = byId("perm-acl-note");
  private mode: number | null = null;

  constructor() {
    byId("perm-acl-instead").addEventListener("click", () => void this.editor.apply(true));
    this.editor.onRead = () => this.showNote();
  }

  // The dialog opened on entries. The ACL of one entry is read at once,
  // the part closed or not: the mode grid needs it to warn before Apply.
  open(entries: Entry[], ctx: AclPartContext): void {
    const grid = ["perm-grid", "perm-specials", "perm-specials-why"].map((id) => byId(id));
    const modeFields = document.querySelector<HTMLElement>("#props-form .mode-fields")!;
    for (const node of [...grid, modeFields]) node.classList.toggle("acl-replaced", ctx.aclShare);
    const slot = byId(ctx.aclShare ? "acl-slot-main" : "acl-slot-details");
    this.details.hidden = ctx.aclShare;
    if (!ctx.aclShare && this.editor.root.parentElement !== slot) this.details.open = false;
    slot.append(this.editor.root);
    const one = entries.length === 1 ? entries[0] : null;
    this.mode = null;
    this.note.hidden = true;
    const why = byId("acl-why");
    why.textContent = !one ? t("acl.manyEntries") : one.type === "link" ? t("acl.noLink") : "";
    why.hidden = why.textContent === "";
    this.editor.root.hidden = !one || one.type === "link";
    if (!one || one.type === "link") return;
    const owns = ctx.admin || one.owner === ctx.account;
    void this.editor.load({
      path: join(ctx.folderPath, one.name),
      isFolder: one.type === "folder",
      admin: ctx.admin,
      account: ctx.account,
      editable: owns && ctx.mayChange,
    });
  }

  // The mode as the grid now stands (null: unchanged, or mixed).
  modeChanged(mode: number | null): void {
    this.mode = mode;
    this.showNote();
  }

  private showNote(): void {
    const text = this.editor.modeNote(this.mode);
    this.note.hidden = text === "";
    byId("perm-acl-note-text").textContent = text;
  }
}
