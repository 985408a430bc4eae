// The folder view: one folder's entries in pages from TARN.Ondel.List
// "folder", drawn as a grid whose viewport holds only the rows in sight (a
// pool of row elements moved and refilled on scroll), so 100,000 entries
// scroll as smoothly as 100. Sorting is the host's (name, size, modified),
// and so is the filter by name: a filtered folder is paged like any other,
// over its matching entries. Typing in the list moves to the next name that
// starts with what was typed.
import { call } from "./api";
import { byId, el } from "./dom";
import * as fmt from "./format";
import { errorText, t } from "./messages";
import { Route, SortKey } from "./route";
import { Selection } from "./selection";

export interface Entry {
  name: string;
  type: "file" | "folder" | "link" | "other";
  target?: string;
  size?: number;
  allocated?: number;
  mtime?: number;
  owner?: string;
  uid?: number;
  group?: string;
  gid?: number;
  mode?: string;
  modeText?: string;
  statusError?: number;
  aclExtended?: boolean;
  aclDefault?: boolean;
}

export interface FolderInfo {
  path: string;
  realPath: string;
  share: string;
}

interface FolderReply extends FolderInfo {
  total: number;
  matching?: number; // with a filter: the entries it matches
  offset: number;
  limit: number;
  entries: Entry[];
}

const PAGE = 500;
const BIG_PAGE = 5000;
const KEEP_BY_NAME = 1000;
const OVERSCAN = 8;
// The filter is asked for once typing pauses this long.
const FILTER_PAUSE = 250;
// Letters typed in the list within this long of each other make one prefix.
const TYPE_AHEAD_PAUSE = 1000;

export class FolderView {
  info: FolderInfo | null = null;
  // The rows of the view: every entry, or with a filter the matching ones.
  total = 0;
  readonly selection = new Selection();
  private route: Route | null = null;
  private pages = new Map<number, Entry[]>();
  private pending = new Map<number, Promise<void>>();
  private generation = 0;
  private rowHeight = 36;
  private filterTimer = 0;
  private typed = "";
  private typedAt = 0;
  private typeAheadSeq = 0;
  private pool: HTMLElement[] = [];
  private drawQueued = false;
  private readonly grid = byId("files");
  private readonly viewport = byId("rows-viewport");
  private readonly spacer = byId("rows-spacer");
  private readonly filterField = byId<HTMLInputElement>("folder-filter");

  constructor(
    private readonly openFolder: (name: string) => void,
    private readonly openProperties: () => void,
    private readonly sortBy: (key: SortKey) => void,
    private readonly selectionChanged: () => void,
    private readonly filterBy: (text: string) => void,
  ) {
    this.measureRows();
    this.viewport.addEventListener("scroll", () => this.queueDraw(), { passive: true });
    window.addEventListener("resize", () => {
      this.measureRows();
      this.queueDraw();
    });
    this.filterField.addEventListener("input", () => {
      clearTimeout(this.filterTimer);
      this.filterTimer = window.setTimeout(() => this.applyFilter(), FILTER_PAUSE);
    });
    this.filterField.addEventListener("keydown", (e) => this.onFilterKey(e));
    this.viewport.addEventListener("click", (e) => this.onClick(e));
    this.viewport.addEventListener("dblclick", (e) => this.onDoubleClick(e));
    this.grid.addEventListener("keydown", (e) => this.onKey(e));
    for (const header of this.grid.querySelectorAll<HTMLElement>("[data-sort]")) {
      header.querySelector("button")!.addEventListener("click", () => this.sortBy(header.dataset.sort as SortKey));
    }
  }

  // Shows a folder from the start. Resolves once the first rows are drawn.
  async show(route: Route): Promise<void> {
    const same =
      this.route &&
      this.route.folder === route.folder &&
      this.route.sort === route.sort &&
      this.route.descending === route.descending &&
      (this.route.filter ?? "") === (route.filter ?? "");
    this.route = route;
    // The field follows the address (back, forward, a link), unless it is
    // being typed in: what was typed since the last pause stays.
    if (document.activeElement !== this.filterField) this.filterField.value = route.filter ?? "";
    if (same) return;
    this.reset();
    // Nothing of the folder shown before carries over: its selection (the
    // toolbar's count and Properties…) and its count.
    this.info = null;
    this.selectionChanged();
    byId("folder-count").textContent = "";
    this.viewport.scrollTop = 0;
    this.updateSortHeaders();
    byId("folder-note").textContent = t("list.loading");
    await this.loadPage(0, PAGE);
    this.queueDraw();
  }

  // The next show() reads its folder anew (a new login).
  forget(): void {
    this.route = null;
  }

  // Reads the folder again, keeping the position and the selection. The
  // selection is kept by name, since entries added or removed meanwhile
  // move the others: each name is looked for on the pages around where it
  // was, and one gone from there is let go (reading the whole folder for it
  // would follow every change). A selection larger than KEEP_BY_NAME is
  // kept by position.
  async refresh(): Promise<void> {
    if (!this.route) return;
    const keep = this.selection.indices();
    const names = keep.length <= KEEP_BY_NAME ? (await this.selectedEntries()).map((e) => e.name) : null;
    const top = this.viewport.scrollTop;
    this.reset();
    await this.loadPage(0, PAGE);
    await this.ensureLoaded(keep.flatMap((i) => [i - PAGE, i, i + PAGE]).filter((i) => i >= 0 && i < this.total));
    this.selection.set(names ? this.loadedIndicesOf(names) : keep.filter((i) => i < this.total));
    this.viewport.scrollTop = top;
    this.queueDraw();
    this.selectionChanged();
  }

  private reset(): void {
    this.generation++;
    this.typed = "";
    this.pages.clear();
    this.pending.clear();
    this.selection.clear();
    this.total = 0;
    for (const row of this.pool) row.remove();
    this.pool = [];
    this.spacer.style.height = "0px";
    this.grid.removeAttribute("aria-activedescendant");
  }

  entryAt(index: number): Entry | undefined {
    return this.pages.get(Math.floor(index / PAGE))?.[index % PAGE];
  }

  // The selected entries, reading every page they lie on first.
  async selectedEntries(): Promise<Entry[]> {
    const indices = this.selection.indices();
    await this.ensureLoaded(indices);
    return indices.map((i) => this.entryAt(i)).filter((e): e is Entry => e !== undefined);
  }

  private async ensureLoaded(indices: number[]): Promise<void> {
    const missing = new Set<number>();
    for (const i of indices) if (!this.pages.has(Math.floor(i / PAGE))) missing.add(Math.floor(i / PAGE));
    // Missing pages are read in large requests, several pages at a time.
    const sorted = [...missing].sort((a, b) => a - b);
    while (sorted.length) {
      const first = sorted.shift()!;
      const span = BIG_PAGE / PAGE;
      while (sorted.length && sorted[0] < first + span) sorted.shift();
      await this.loadPage(first, BIG_PAGE);
    }
  }

  // Where the named entries are among the pages read, in order.
  private loadedIndicesOf(names: string[]): number[] {
    const wanted = new Set(names);
    const found: number[] = [];
    for (const [page, entries] of this.pages) {
      entries.forEach((e, i) => {
        if (wanted.has(e.name)) found.push(page * PAGE + i);
      });
    }
    return found.sort((a, b) => a - b);
  }

  // Finds entries by name (an address that names a dialog's entries),
  // reading the folder in large pages until all are found.
  async findByName(names: string[]): Promise<number[]> {
    const wanted = new Set(names).size;
    let found = this.loadedIndicesOf(names);
    for (let page = 0; found.length < wanted && page * PAGE < this.total; page += BIG_PAGE / PAGE) {
      if (!this.pages.has(page)) {
        await this.loadPage(page, BIG_PAGE);
        found = this.loadedIndicesOf(names);
      }
    }
    return found;
  }

  // Reads `limit` entries from page `page` on, stored as pages of PAGE.
  private loadPage(page: number, limit: number): Promise<void> {
    const already = this.pending.get(page);
    if (already) return already;
    const generation = this.generation;
    const route = this.route!;
    const job = (async () => {
      const reply = await call<FolderReply>("TARN.Ondel.List", "folder", {
        path: route.folder,
        sort_by: route.sort,
        sort_direction: route.descending ? "desc" : "asc",
        folders_first: true,
        offset: page * PAGE,
        limit,
        ...(route.filter ? { filter: route.filter } : {}),
      });
      if (generation !== this.generation) return;
      const note = byId("folder-note");
      if (!reply.success) {
        this.pending.delete(page);
        note.textContent = errorText(reply.error.code, reply.error.detail);
        return;
      }
      const data = reply.data;
      this.info = { path: data.path, realPath: data.realPath, share: data.share };
      const filtered = data.matching !== undefined;
      this.total = data.matching ?? data.total;
      for (let i = 0; i * PAGE < data.entries.length; i++) {
        this.pages.set(page + i, data.entries.slice(i * PAGE, (i + 1) * PAGE));
      }
      note.textContent =
        this.total > 0 ? "" : filtered && data.total > 0 ? t("list.noMatch", { filter: route.filter ?? "" }) : t("list.empty");
      byId("folder-count").textContent = filtered
        ? fmt.tn("list.matching", this.total, { total: fmt.count(data.total) })
        : fmt.tn("list.count", data.total);
      this.grid.setAttribute("aria-rowcount", String(this.total + 1));
      this.grid.setAttribute("aria-label", t("list.label", { folder: data.path }));
      this.spacer.style.height = this.total * this.rowHeight + "px";
      this.queueDraw();
    })();
    this.pending.set(page, job);
    return job;
  }

  // The filter as the field holds it, at once (Enter, Escape) or after a
  // pause in typing.
  private applyFilter(): void {
    clearTimeout(this.filterTimer);
    if (this.filterField.value !== (this.route?.filter ?? "")) this.filterBy(this.filterField.value);
  }

  private onFilterKey(e: KeyboardEvent): void {
    if (e.key === "Enter") {
      e.preventDefault();
      this.applyFilter();
    } else if (e.key === "Escape" && this.filterField.value !== "") {
      // The field's own Escape; an empty field lets it go on (a dialog's).
      e.preventDefault();
      e.stopPropagation();
      this.filterField.value = "";
      this.applyFilter();
    } else if (e.key === "ArrowDown" && this.total > 0) {
      e.preventDefault();
      this.applyFilter();
      this.grid.focus();
    }
  }

  // Row height from the style sheet's --row, which a narrow screen raises
  // for the row's second line.
  private measureRows(): void {
    const height = parseFloat(getComputedStyle(this.grid).getPropertyValue("--row"));
    if (!height || height === this.rowHeight) return;
    this.rowHeight = height;
    this.spacer.style.height = this.total * this.rowHeight + "px";
  }

  private updateSortHeaders(): void {
    for (const header of this.grid.querySelectorAll<HTMLElement>("[role=columnheader]")) {
      const key = header.dataset.sort;
      if (key && key === this.route!.sort) {
        header.setAttribute("aria-sort", this.route!.descending ? "descending" : "ascending");
      } else header.removeAttribute("aria-sort");
      const button = header.querySelector("button");
      if (button) button.setAttribute("aria-label", t("sort.by", { column: button.textContent ?? "" }));
    }
  }

  queueDraw(): void {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  private draw(): void {
    const height = this.viewport.clientHeight;
    const first = Math.max(0, Math.floor(this.viewport.scrollTop / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.total, Math.ceil((this.viewport.scrollTop + height) / this.rowHeight) + OVERSCAN);
    const count = Math.max(0, last - first);
    while (this.pool.length < count) {
      const row = el("div", { role: "row", className: "row" });
      for (const cls of ["c-name", "c-size", "c-mtime", "c-owner", "c-group", "c-mode"]) {
        row.append(el("div", { role: "gridcell", className: cls }));
      }
      this.viewport.append(row);
      this.pool.push(row);
    }
    while (this.pool.length > count) this.pool.pop()!.remove();
    for (let k = 0; k < count; k++) {
      const index = first + k;
      const row = this.pool[k];
      const entry = this.entryAt(index);
      if (!entry) this.loadPage(Math.floor(index / PAGE), PAGE);
      this.fillRow(row, index, entry);
    }
    const cursor = this.selection.cursor;
    if (cursor >= first && cursor < last) this.grid.setAttribute("aria-activedescendant", "row-" + cursor);
  }

  private fillRow(row: HTMLElement, index: number, entry: Entry | undefined): void {
    row.style.transform = "translateY(" + index * this.rowHeight + "px)";
    row.id = "row-" + index;
    row.dataset.index = String(index);
    row.setAttribute("aria-rowindex", String(index + 2));
    row.setAttribute("aria-selected", String(this.selection.has(index)));
    row.classList.toggle("cursor", index === this.selection.cursor);
    const [name, sizeCell, mtime, owner, group, mode] = row.children as unknown as HTMLElement[];
    // Rows are reused as the list scrolls: every cell's text and title is
    // set anew, so that no title of the entry shown before stays behind.
    for (const c of [sizeCell, mtime, owner, group]) c.title = "";
    if (!entry) {
      name.textContent = t("list.loading");
      name.title = "";
      for (const c of [sizeCell, mtime, owner, group, mode]) c.textContent = "";
      row.dataset.name = "";
      return;
    }
    row.dataset.name = entry.name;
    row.dataset.type = entry.type;
    name.replaceChildren(el("span", { className: "kind kind-" + entry.type, "aria-hidden": "true" }), entry.name);
    name.title = entry.type === "link" && entry.target ? t("link.to", { target: entry.target }) : t("type." + entry.type);
    if (entry.statusError !== undefined) {
      sizeCell.textContent = "";
      mtime.textContent = t("list.unreadable", { reason: errorText(entry.statusError) });
      owner.textContent = group.textContent = mode.textContent = "";
      return;
    }
    sizeCell.textContent = entry.type === "folder" ? "" : fmt.size(entry.size ?? 0);
    sizeCell.title = entry.type === "folder" ? "" : fmt.exactSize(entry.size ?? 0);
    mtime.textContent = fmt.relativeTime(entry.mtime ?? 0);
    mtime.title = fmt.exactTime(entry.mtime ?? 0);
    // A narrow column cuts a long name short; its title gives it whole,
    // with its number, as the owner and group fields of the dialog do.
    owner.textContent = entry.owner || String(entry.uid ?? "");
    owner.title = entry.owner ? t("owner.option", { name: entry.owner, id: entry.uid ?? "" }) : "";
    group.textContent = entry.group || String(entry.gid ?? "");
    group.title = entry.group ? t("owner.option", { name: entry.group, id: entry.gid ?? "" }) : "";
    mode.replaceChildren(
      el("span", { className: "perms", text: entry.modeText ?? "" }),
      el("span", { className: "octal", text: entry.mode ?? "" }),
    );
    // "+" as ls shows it, for an entry with an extended or a default ACL.
    const marks = [entry.aclExtended ? t("list.aclMark") : "", entry.aclDefault ? t("list.aclDefaultMark") : ""].filter((x) => x);
    if (marks.length) {
      const words = fmt.list(marks);
      mode.firstChild!.after(el("span", { className: "acl-mark", "data-testid": "acl-mark", title: words, "aria-label": words, role: "img", text: "+" }));
    }
  }

  private rowIndexOf(target: EventTarget | null): number {
    const row = (target as HTMLElement | null)?.closest<HTMLElement>(".viewport .row");
    return row?.dataset.index ? Number(row.dataset.index) : -1;
  }

  // Every entry of the folder (Ctrl+A in the list; a button for touch).
  selectAll(): void {
    if (this.total === 0) return;
    this.selection.all(this.total);
    this.afterSelection();
  }

  private onClick(e: MouseEvent): void {
    const index = this.rowIndexOf(e.target);
    if (index < 0) return;
    // A touch screen has no Ctrl or Shift: once an entry is selected, a tap
    // adds a row or takes it out, as selection works on a phone.
    const touch = (e as PointerEvent).pointerType === "touch" && this.selection.size > 0;
    this.selection.pick(index, { toggle: touch || e.ctrlKey || e.metaKey, range: e.shiftKey });
    this.grid.focus({ preventScroll: true });
    this.afterSelection();
  }

  private onDoubleClick(e: MouseEvent): void {
    const index = this.rowIndexOf(e.target);
    const entry = index >= 0 ? this.entryAt(index) : undefined;
    if (!entry) return;
    if (entry.type === "folder") this.openFolder(entry.name);
    else {
      this.selection.pick(index, {});
      this.afterSelection();
      this.openProperties();
    }
  }

  private afterSelection(): void {
    this.scrollToCursor();
    this.queueDraw();
    this.selectionChanged();
  }

  private scrollToCursor(): void {
    const cursor = this.selection.cursor;
    if (cursor < 0) return;
    const top = cursor * this.rowHeight;
    if (top < this.viewport.scrollTop) this.viewport.scrollTop = top;
    else if (top + this.rowHeight > this.viewport.scrollTop + this.viewport.clientHeight) {
      this.viewport.scrollTop = top + this.rowHeight - this.viewport.clientHeight;
    }
  }

  private onKey(e: KeyboardEvent): void {
    // Keys pressed on a column's sort button are the button's own (Enter and
    // Space sort), not moves in the list.
    if ((e.target as Element).closest("button")) return;
    if (this.total === 0) return;
    const visible = Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight) - 1);
    const cursor = this.selection.cursor;
    const plain = e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
    // A space while a prefix is being typed is part of it ("my file"), not
    // the selection's toggle.
    if (plain && (e.key !== " " || this.typingPrefix())) {
      e.preventDefault();
      this.typeAhead(e.key);
      return;
    }
    const moves: Record<string, number> = {
      ArrowDown: cursor + 1,
      ArrowUp: cursor - 1,
      PageDown: cursor + visible,
      PageUp: cursor - visible,
      Home: 0,
      End: this.total - 1,
    };
    if (e.key in moves) {
      e.preventDefault();
      // With no cursor yet, an arrow or page key starts at the first row;
      // Home and End go where they always go.
      const absolute = e.key === "Home" || e.key === "End";
      const next = Math.min(this.total - 1, Math.max(0, cursor < 0 && !absolute ? 0 : moves[e.key]));
      if (e.ctrlKey && !e.shiftKey) this.selection.cursor = next;
      else this.selection.pick(next, { range: e.shiftKey, toggle: e.ctrlKey });
      this.afterSelection();
    } else if (e.key === " " && cursor >= 0) {
      e.preventDefault();
      this.selection.pick(cursor, { toggle: true });
      this.afterSelection();
    } else if (e.key === "a" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      this.selection.all(this.total);
      this.afterSelection();
    } else if (e.key === "Escape") {
      this.selection.clear();
      this.afterSelection();
    } else if (e.key === "Enter" && cursor >= 0) {
      e.preventDefault();
      const entry = this.entryAt(cursor);
      if (entry?.type === "folder" && !e.altKey) this.openFolder(entry.name);
      else {
        if (!this.selection.has(cursor)) this.selection.pick(cursor, {});
        this.afterSelection();
        this.openProperties();
      }
    }
  }

  private typingPrefix(): boolean {
    return this.typed !== "" && performance.now() - this.typedAt < TYPE_AHEAD_PAUSE;
  }

  // Type-ahead: the first row from the cursor on (round to the top) whose
  // name starts with what was typed, ASCII letters case-folded. A new
  // prefix starts after the cursor, so the same letter again goes on to
  // the next such name; a longer one stays on the row while it still fits.
  private typeAhead(key: string): void {
    const fresh = !this.typingPrefix();
    this.typed = fresh ? key : this.typed + key;
    this.typedAt = performance.now();
    const cursor = this.selection.cursor;
    const start = cursor < 0 ? 0 : (fresh ? cursor + 1 : cursor) % this.total;
    const seq = ++this.typeAheadSeq;
    const prefix = foldAscii(this.typed);
    void this.findFrom(start, (name) => foldAscii(name).startsWith(prefix)).then((index) => {
      if (seq !== this.typeAheadSeq || index < 0) return;
      this.selection.pick(index, {});
      this.afterSelection();
    });
  }

  // The first row from start on, round to the top, whose name fits; the
  // pages not read yet are read on the way, in large requests. -1: none,
  // or the folder changed meanwhile.
  private async findFrom(start: number, fits: (name: string) => boolean): Promise<number> {
    const generation = this.generation;
    for (let step = 0; step < this.total; step++) {
      const index = (start + step) % this.total;
      if (!this.entryAt(index)) {
        await this.loadPage(Math.floor(index / PAGE), BIG_PAGE);
        if (generation !== this.generation || !this.entryAt(index)) return -1;
      }
      if (fits(this.entryAt(index)!.name)) return index;
    }
    return -1;
  }

  // Selects exactly these rows (the address named them).
  select(indices: number[]): void {
    this.selection.set(indices);
    this.afterSelection();
  }
}

// ASCII letters to lower case, every other character as it is: the host's
// folding of names, so that type-ahead and the order agree.
function foldAscii(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}
