// An owner or group picker: a combobox (ARIA 1.2 pattern, list autocomplete)
// that asks TARN.Ondel.Account for the accounts matching the typed text,
// showing each as "name (id)" after its full name. Arrow keys move through
// the options, Enter takes one, Escape closes the list and restores the value.
import { accounts } from "./api";
import { el } from "./dom";
import * as fmt from "./format";
import { errorText, t } from "./messages";

export interface Account {
  name: string;
  fullName: string;
  id: number;
}

interface UsersReply {
  total: number;
  users?: { name: string; fullName: string; uid: number }[];
  groups?: { name: string; fullName: string; gid: number }[];
}

let pickerCount = 0;

export function accountLabel(a: Account): string {
  return a.fullName && a.fullName !== a.name
    ? t("owner.optionFull", { fullName: a.fullName, name: a.name, id: a.id })
    : t("owner.option", { name: a.name, id: a.id });
}

export class Picker {
  readonly input: HTMLInputElement;
  private readonly list: HTMLUListElement;
  private readonly note: HTMLElement;
  private options: Account[] = [];
  private active = -1;
  private chosen: Account | null = null;
  private initial: Account | null = null;
  private shown = ""; // the field's text for the account chosen (or given)
  private answeredFor: string | null = null; // the query `options` answer
  private timer = 0;
  private asked = 0;
  onPick: (account: Account) => void = () => {};
  // Called whenever the field starts or stops holding text that names no
  // account (typed, and not chosen or put back).
  onUnresolved: () => void = () => {};

  constructor(
    container: HTMLElement,
    private readonly kind: "users" | "groups",
    label: string,
    testid: string,
  ) {
    const n = ++pickerCount;
    const inputId = "picker-" + n;
    this.list = el("ul", { role: "listbox", id: inputId + "-list", "aria-label": label, hidden: true });
    this.input = el("input", {
      id: inputId,
      role: "combobox",
      "aria-autocomplete": "list",
      "aria-expanded": "false",
      "aria-controls": this.list.id,
      "aria-describedby": inputId + "-hint",
      autocomplete: "off",
      spellcheck: "false",
      "data-testid": testid,
    });
    this.note = el("span", { id: inputId + "-hint", className: "why", text: t("owner.pickerHint") });
    container.replaceChildren(el("label", { for: inputId, text: label }), this.input, this.list, this.note);
    this.input.addEventListener("input", () => this.typed());
    this.input.addEventListener("keydown", (e) => this.key(e));
    this.input.addEventListener("blur", () => {
      window.clearTimeout(this.timer);
      this.close(false);
      void this.settle();
    });
    this.list.addEventListener("mousedown", (e) => e.preventDefault());
    this.list.addEventListener("click", (e) => {
      const li = (e.target as HTMLElement).closest<HTMLElement>("[role=option]");
      if (li) this.pick(Number(li.dataset.index));
    });
  }

  // The value shown: an account, or text alone (several entries differ, or
  // a read-only view).
  set(account: Account | null, text?: string): void {
    this.chosen = this.initial = account;
    this.input.value = account ? accountLabel(account) : (text ?? "");
    this.shown = this.input.value;
    this.markUnresolved(false);
  }

  setReadOnly(readOnly: boolean): void {
    this.input.readOnly = readOnly;
    this.note.hidden = readOnly;
    // A read-only field is a plain text box: the combobox's states go too.
    const combo: Record<string, string> = {
      role: "combobox",
      "aria-autocomplete": "list",
      "aria-expanded": "false",
      "aria-controls": this.list.id,
    };
    for (const [name, value] of Object.entries(combo)) {
      if (readOnly) this.input.removeAttribute(name);
      else this.input.setAttribute(name, value);
    }
  }

  // The name of the account the field holds (null: none, or text only).
  current(): string | null {
    return this.chosen?.name ?? null;
  }

  // The new account's name when it differs from the one shown at first.
  changed(): string | null {
    return this.chosen && this.chosen.name !== this.initial?.name ? this.chosen.name : null;
  }

  choose(account: Account): void {
    this.chosen = account;
    this.input.value = this.shown = accountLabel(account);
    this.markUnresolved(false);
  }

  // What keeps the field from being applied: text typed and not chosen
  // from the list (also while it is still being looked up). "" when the
  // field holds an account, its first text, or nothing.
  problem(): string {
    const text = this.input.value.trim();
    return !this.input.readOnly && text !== "" && text !== this.shown ? t("owner.notChosen") : "";
  }

  // On leaving the field: text typed that is exactly a name (or a line) of
  // the list last shown takes that account; any other text stays where the
  // user sees it, marked, rather than being put back unseen while Apply
  // goes ahead without it. An empty field shows the account again.
  private async settle(): Promise<void> {
    if (this.input.readOnly) return;
    const text = this.input.value.trim();
    if (text === "" || text === this.shown) {
      this.input.value = this.shown;
      this.markUnresolved(false);
      return;
    }
    // Left before the list answered for this text: asked now, not shown.
    if (this.answeredFor !== text) await this.ask(text);
    if (this.input.value.trim() !== text || document.activeElement === this.input) return;
    const match = this.options.find((a) => a.name === text || accountLabel(a) === text);
    if (match) {
      this.choose(match);
      this.onPick(match);
      return;
    }
    this.markUnresolved(true);
  }

  private markUnresolved(on: boolean): void {
    const was = this.input.getAttribute("aria-invalid") === "true";
    if (on) this.input.setAttribute("aria-invalid", "true");
    else this.input.removeAttribute("aria-invalid");
    this.note.textContent = on ? t("owner.notChosen") : t("owner.pickerHint");
    if (on !== was) this.onUnresolved();
  }

  private typed(): void {
    if (this.input.readOnly) return;
    this.markUnresolved(false);
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => this.ask(this.input.value.trim()), 150);
  }

  private async ask(query: string): Promise<void> {
    const ticket = ++this.asked;
    const reply = await accounts<UsersReply>(this.kind, query);
    if (ticket !== this.asked) return;
    if (!reply.success) {
      this.options = [];
      this.list.replaceChildren(el("li", { className: "more", text: errorText(reply.error.code) }));
      if (document.activeElement === this.input) this.open();
      return;
    }
    const rows = reply.data.users ?? reply.data.groups ?? [];
    this.options = rows.map((r) => ({ name: r.name, fullName: r.fullName, id: "uid" in r ? r.uid : r.gid }));
    this.answeredFor = query;
    this.active = this.options.length ? 0 : -1;
    const items: HTMLElement[] = this.options.map((a, i) =>
      el("li", { role: "option", id: this.input.id + "-o" + i, "data-index": i, text: accountLabel(a) }),
    );
    if (!items.length) items.push(el("li", { className: "more", text: t("owner.noMatch") }));
    if (reply.data.total > this.options.length) {
      items.push(el("li", { className: "more", text: fmt.tn("owner.more", reply.data.total - this.options.length) }));
    }
    this.list.replaceChildren(...items);
    // An answer that comes after the field was left opens no list.
    if (document.activeElement !== this.input) return;
    this.open();
    this.highlight();
  }

  private open(): void {
    this.list.hidden = false;
    this.input.setAttribute("aria-expanded", "true");
  }

  private close(restore: boolean): void {
    this.list.hidden = true;
    this.input.setAttribute("aria-expanded", "false");
    this.input.removeAttribute("aria-activedescendant");
    if (restore) {
      this.input.value = this.shown;
      this.markUnresolved(false);
    }
  }

  private highlight(): void {
    this.list.querySelectorAll("[role=option]").forEach((li, i) => {
      li.setAttribute("aria-selected", String(i === this.active));
      if (i === this.active) {
        this.input.setAttribute("aria-activedescendant", li.id);
        (li as HTMLElement).scrollIntoView({ block: "nearest" });
      }
    });
  }

  private key(e: KeyboardEvent): void {
    if (this.input.readOnly) return;
    const openList = !this.list.hidden;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!openList) {
        this.ask(this.input.value.trim() === (this.chosen ? accountLabel(this.chosen) : "") ? "" : this.input.value.trim());
        return;
      }
      if (!this.options.length) return;
      const step = e.key === "ArrowDown" ? 1 : -1;
      this.active = (this.active + step + this.options.length) % this.options.length;
      this.highlight();
    } else if (e.key === "Enter" && openList) {
      e.preventDefault();
      if (this.active >= 0) this.pick(this.active);
    } else if (e.key === "Escape" && openList) {
      // Closes the list only, not the dialog around it.
      e.preventDefault();
      e.stopPropagation();
      this.close(true);
    }
  }

  private pick(index: number): void {
    const account = this.options[index];
    if (!account) return;
    this.choose(account);
    this.close(false);
    this.onPick(account);
  }
}
