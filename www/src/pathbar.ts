// The path bar beside the breadcrumbs: the folder's share path, which can
// be typed over and taken with Enter ("/docs/Reports", "docs/Reports/",
// ".." goes up). Ctrl+L goes to it from anywhere in the browser, as in a
// desktop file manager; Escape puts back the folder shown and returns to
// the list.
import { byId } from "./dom";
import { typedFolder } from "./route";

export class PathBar {
  private shown = "";
  private readonly form = byId<HTMLFormElement>("path-bar");
  private readonly field = byId<HTMLInputElement>("path-input");

  constructor(goTo: (folder: string) => void, backToList: () => void) {
    this.form.addEventListener("submit", (e) => {
      e.preventDefault();
      const folder = typedFolder(this.field.value);
      // The typed form read back as the request form, "docs/" as "/docs".
      this.field.value = folder || "/";
      goTo(folder);
    });
    this.field.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      this.field.value = this.shown;
      backToList();
    });
    document.addEventListener("keydown", (e) => {
      if (e.key.toLowerCase() !== "l" || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      // Not from behind a dialog, nor before a login.
      if (this.form.closest<HTMLElement>("[hidden]") || document.querySelector("dialog[open]")) return;
      e.preventDefault();
      this.field.focus();
      this.field.select();
    });
  }

  // The folder now shown, in request form ("" for the shares).
  show(folder: string): void {
    this.shown = folder || "/";
    if (document.activeElement !== this.field) this.field.value = this.shown;
  }
}
