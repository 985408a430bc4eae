// The page's address: everything after "#", so that it never reaches the
// host and a folder or a dialog can be linked and followed with back and
// forward. "#changes" is the list of recent changes. "#/docs/Reports?sort=size&dir=desc&props=a.txt&props=b.txt":
// the folder in request form (each segment percent-encoded), its order and
// the entries whose Properties dialog is open. "&filter=rep" narrows the
// folder to the names that hold "rep".

export type SortKey = "name" | "size" | "mtime";

export interface Route {
  folder: string; // request form, "" for the list of shares
  sort: SortKey;
  descending: boolean;
  props: string[]; // entry names (escaped form), empty when no dialog is open
  filter?: string; // the folder's filter text, "" or absent for none
  view?: "changes"; // "#changes": the list of recent changes instead of a folder
}

const CHANGES = "changes";

export function parseRoute(hash: string): Route {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  // A folder's address always starts with "/", so this one is no folder.
  if (text === CHANGES) return { folder: "", sort: "name", descending: false, props: [], view: "changes" };
  const q = text.indexOf("?");
  const pathPart = q < 0 ? text : text.slice(0, q);
  const query = new URLSearchParams(q < 0 ? "" : text.slice(q + 1));
  const segments = pathPart
    .split("/")
    .filter((s) => s !== "")
    .map((s) => {
      try {
        return decodeURIComponent(s);
      } catch {
        return s;
      }
    })
    .filter((s) => s !== "." && s !== "..");
  const sort = query.get("sort");
  return {
    folder: segments.length ? "/" + segments.join("/") : "",
    sort: sort === "size" || sort === "mtime" ? sort : "name",
    descending: query.get("dir") === "desc",
    props: query.getAll("props"),
    filter: query.get("filter") ?? "",
  };
}

export function formatRoute(route: Route): string {
  if (route.view === "changes") return "#" + CHANGES;
  const path = route.folder
    .split("/")
    .filter((s) => s !== "")
    .map(encodeURIComponent)
    .join("/");
  const query = new URLSearchParams();
  if (route.sort !== "name") query.set("sort", route.sort);
  if (route.descending) query.set("dir", "desc");
  if (route.filter) query.set("filter", route.filter);
  for (const name of route.props) query.append("props", name);
  const qs = query.toString();
  return "#/" + path + (qs ? "?" + qs : "");
}

// Joins a folder's request form or real path and an entry's name.
export function join(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : folder + "/" + name;
}

// A folder's share path as a user types it ("docs/Reports/", "/docs/./a/..")
// in request form: "/docs/Reports", "/docs"; "" (the shares) for "/" or
// nothing. ".." goes up a level, as it does in a shell, never above the shares.
export function typedFolder(text: string): string {
  const segments: string[] = [];
  for (const s of text.trim().split("/")) {
    if (s === "" || s === ".") continue;
    if (s === "..") segments.pop();
    else segments.push(s);
  }
  return segments.length ? "/" + segments.join("/") : "";
}
