// The page: login, the list of shares, folders with their own addresses, the
// Properties dialog, the background changes and the recent changes with
// their undo.
import * as api from "./api";
import { ChangesView, UndoDialog } from "./changes";
import { byId, el, say } from "./dom";
import { FolderView } from "./folder";
import * as fmt from "./format";
import { direction, errorText, fillStatic, languages, locale, t } from "./messages";
import { sharePathOf, TaskPanel } from "./jobs";
import { PathBar } from "./pathbar";
import { PropertiesDialog, Share } from "./properties";
import { formatRoute, join, parseRoute, Route, SortKey } from "./route";

let account = "";
let admin = false;
let shares: Share[] = [];
let sharesLoaded = false;
const jobs = new TaskPanel();
const dialog = new PropertiesDialog(jobs);
const undoDialog = new UndoDialog(jobs);
const changes = new ChangesView(undoDialog);
const folder = new FolderView(
  (name) => go({ ...route(), folder: join(route().folder, name), props: [], filter: "" }),
  () => openProperties(),
  (key) => sortBy(key),
  () => selectionChanged(),
  // Each pause in typing a filter replaces the address rather than adding
  // to the history.
  (filter) => go({ ...route(), filter, props: [] }, true),
);
const pathBar = new PathBar(
  (folderPath) => go({ folder: folderPath, sort: route().sort, descending: route().descending, props: [] }),
  () => (byId("folder-view").hidden ? undefined : byId("files").focus()),
);

function route(): Route {
  return parseRoute(location.hash);
}

function go(next: Route, replace = false): void {
  const hash = formatRoute(next);
  if (hash === location.hash) return;
  if (replace) history.replaceState(null, "", hash);
  else history.pushState(null, "", hash);
  showRoute();
}

// ---- theme: the system's, or the one chosen (kept: it is no secret)

function applyTheme(choice: string): void {
  if (choice === "light" || choice === "dark") document.documentElement.dataset.theme = choice;
  else delete document.documentElement.dataset.theme;
}

function setUpTheme(): void {
  const select = byId<HTMLSelectElement>("theme");
  const stored = localStorage.getItem("tarn.theme") ?? "system";
  select.value = stored;
  applyTheme(stored);
  select.addEventListener("change", () => {
    localStorage.setItem("tarn.theme", select.value);
    applyTheme(select.value);
  });
}

// ---- language: the browser's, or the one chosen (kept like the theme).
// A new choice reloads the page: every text, number and date is then made
// in the new language from the start, and the address keeps the folder and
// the dialog that were open.

function setUpLanguage(): void {
  const select = byId<HTMLSelectElement>("language");
  select.append(
    el("option", { value: "auto", text: t("language.browser") }),
    ...languages.map((l) => el("option", { value: l.code, lang: l.code, dir: l.dir, text: l.name })),
  );
  const stored = localStorage.getItem("tarn.language");
  select.value = stored && languages.some((l) => l.code === stored) ? stored : "auto";
  select.addEventListener("change", () => {
    localStorage.setItem("tarn.language", select.value);
    location.reload();
  });
}

// ---- login and logout

function showLogin(kind: "password" | "address" | "address-needed", error = ""): void {
  byId("login-view").hidden = false;
  byId("browser-view").hidden = true;
  byId("password-login").hidden = kind !== "password";
  byId("address-login").hidden = kind !== "address";
  byId("address-needed").hidden = kind !== "address-needed";
  byId("login-error").textContent = error;
  byId("logout").hidden = true;
  byId("session-account").hidden = true;
  byId("sections").hidden = true;
  dialog.close();
  byId<HTMLDialogElement>("undo").close();
  changes.forget();
  if (kind === "password") byId("account").focus();
  if (kind === "address") byId("address-login-button").focus();
}

async function loggedIn(session: api.Session): Promise<void> {
  api.setToken(session.token);
  account = session.account;
  // What was said of the session before ("Logged out.") is over now.
  say("");
  shownRoute = "";
  folder.forget();
  byId("login-view").hidden = true;
  byId("browser-view").hidden = false;
  byId("logout").hidden = false;
  byId("sections").hidden = false;
  // Administrators may use the account pickers (the host answers anyone
  // else 407); the session's reply says which this account is.
  admin = session.admin === true;
  const who = byId("session-account");
  who.hidden = false;
  who.textContent = t("session.as", { account }) + (admin ? " (" + t("session.admin") + ")" : "");
  // After the shares, so that the panel shows its paths in them at once.
  await loadShares();
  jobs.resume(account);
  showRoute();
}

async function loadShares(): Promise<void> {
  const reply = await api.shares<{ shares: Share[] }>();
  sharesLoaded = reply.success;
  shares = reply.success ? reply.data.shares : [];
  const list = byId("shares");
  const note = byId("shares-note");
  list.replaceChildren();
  note.textContent = "";
  if (!reply.success) {
    note.textContent = reply.error.code === 9001 ? t("shares.unavailable") : errorText(reply.error.code);
    return;
  }
  for (const share of shares) {
    const badges: string[] = [];
    if (share.kind === "home") badges.push(t("shares.home"));
    if (share.readOnly || share.privilege === "ro") badges.push(t("shares.readOnly"));
    if (share.acl) badges.push(t("shares.acl"));
    if (share.encrypted) badges.push(t("shares.locked"));
    list.append(
      el(
        "li",
        {},
        el("a", { href: formatRoute({ folder: share.path, sort: "name", descending: false, props: [] }), text: share.name }),
        ...(badges.length ? [el("span", { className: "badge", text: badges.join(", ") })] : []),
      ),
    );
  }
  if (!shares.length) note.textContent = t("shares.none");
}

async function restoreSession(message = ""): Promise<void> {
  const reply = await api.currentSession();
  if (reply.success) {
    await loggedIn(reply.data);
    return;
  }
  const login = reply.error.detail?.login;
  const code = reply.error.code;
  showLogin(login === "password" ? "password" : "address-needed", message || (code === 9010 ? "" : errorText(code)));
}

async function passwordLogin(event: SubmitEvent): Promise<void> {
  event.preventDefault();
  const accountField = byId<HTMLInputElement>("account");
  const passwd = byId<HTMLInputElement>("passwd");
  byId("login-error").textContent = t("login.busy");
  let reply = await api.passwordLogin(accountField.value, passwd.value);
  // An account backing off after failed logins is answered before its
  // password is looked at: the same login is sent once more when the host
  // says it may be, rather than asking the user to type it again.
  const wait = !reply.success && reply.error.code === 9025 ? (reply.error.retryAfter ?? 0) : 0;
  if (wait > 0 && wait <= 10) {
    byId("login-error").textContent = fmt.tn("login.backingOff", wait);
    await new Promise((resolve) => setTimeout(resolve, wait * 1000));
    byId("login-error").textContent = t("login.busy");
    reply = await api.passwordLogin(accountField.value, passwd.value);
  }
  passwd.value = "";
  if (reply.success) await loggedIn(reply.data);
  else {
    byId("login-error").textContent = loginErrorText(reply.error.code, "password");
    passwd.focus();
  }
}

// A refused login in the words of the host's mode: a system-mode host has
// no login addresses, a single-user one no passwords.
function loginErrorText(code: number, kind: "password" | "address"): string {
  return code === 9017 ? t("error.9017." + kind) : errorText(code);
}

function offerAddressLogin(loginToken: string): void {
  showLogin("address");
  byId("address-login-button").addEventListener(
    "click",
    async () => {
      const reply = await api.addressLogin(loginToken);
      if (reply.success) await loggedIn(reply.data);
      else showLogin("address-needed", loginErrorText(reply.error.code, "address"));
    },
    { once: true },
  );
}

async function logout(): Promise<void> {
  const reply = await api.logout();
  api.setToken("");
  jobs.detach();
  account = "";
  say(reply.success ? t("logout.done") : errorText(reply.error.code));
  await restoreSession();
}

// A request that finds the session gone: back to the login, keeping the
// address, so that logging in again returns to the same folder and dialog.
function sessionLost(): void {
  jobs.detach();
  say("");
  restoreSession(t("login.expired"));
}

// ---- folders

function crumbs(r: Route): void {
  const list = byId("crumbs");
  byId("crumbs").parentElement!.hidden = r.view === "changes";
  const items: HTMLElement[] = [];
  const segments = r.folder.split("/").filter((s) => s !== "");
  const link = (text: string, folderPath: string, current: boolean) =>
    el("li", {}, el("a", {
      href: formatRoute({ folder: folderPath, sort: r.sort, descending: r.descending, props: [] }),
      "aria-current": current ? "page" : undefined,
      text,
    }));
  items.push(link(t("crumbs.shares"), "", segments.length === 0));
  segments.forEach((s, i) => items.push(link(s, "/" + segments.slice(0, i + 1).join("/"), i === segments.length - 1)));
  list.replaceChildren(...items);
  pathBar.show(r.view === "changes" ? "" : r.folder);
}

function sortBy(key: SortKey): void {
  const r = route();
  go({ ...r, sort: key, descending: r.sort === key ? !r.descending : false, props: [] });
}

function selectionChanged(): void {
  const n = folder.selection.size;
  byId("selection-count").textContent = n ? fmt.tn("list.selected", n) : "";
  byId<HTMLButtonElement>("open-properties").disabled = n === 0;
}

// At most this many names go into the address of a dialog; a larger
// selection opens the dialog without an address of its own.
const NAMES_IN_ADDRESS = 100;

async function openProperties(): Promise<void> {
  const entries = await folder.selectedEntries();
  if (!entries.length) return;
  const r = route();
  if (entries.length <= NAMES_IN_ADDRESS) go({ ...r, props: entries.map((e) => e.name) });
  else showDialog(entries.map((e) => e.name));
}

async function showDialog(names: string[]): Promise<void> {
  const indices = await folder.findByName(names);
  if (!indices.length || !folder.info) return;
  folder.select(indices);
  const entries = await folder.selectedEntries();
  const share = shares.find((s) => s.path === folder.info!.share);
  await dialog.open(entries, { folder: folder.info, share, admin, account });
}

let shownRoute = "";

async function showRoute(): Promise<void> {
  if (!api.hasToken()) return;
  const r = route();
  const key = formatRoute(r);
  if (key === shownRoute) return;
  shownRoute = key;
  crumbs(r);
  const atChanges = r.view === "changes";
  const atShares = r.folder === "" && !atChanges;
  byId("shares-view").hidden = !atShares;
  byId("folder-view").hidden = atShares || atChanges;
  byId("changes-view").hidden = !atChanges;
  for (const [id, current] of [["nav-shares", atShares], ["nav-changes", atChanges]] as const) {
    if (current) byId(id).setAttribute("aria-current", "page");
    else byId(id).removeAttribute("aria-current");
  }
  document.title = atChanges
    ? t("changes.heading") + " — " + t("app.title")
    : atShares
      ? t("app.title")
      : r.folder + " — " + t("app.title");
  if (atChanges) {
    dialog.close();
    await changes.load();
    return;
  }
  if (atShares) {
    dialog.close();
    if (!sharesLoaded) await loadShares();
    return;
  }
  await folder.show(r);
  if (r.props.length) await showDialog(r.props);
  else dialog.close();
}

function start(): void {
  document.documentElement.lang = locale;
  document.documentElement.dir = direction;
  fillStatic(document);
  setUpTheme();
  setUpLanguage();
  api.whenSessionLost(sessionLost);
  byId("password-login").addEventListener("submit", passwordLogin);
  byId("logout").addEventListener("click", logout);
  byId("select-all").addEventListener("click", () => folder.selectAll());
  byId("refresh").addEventListener("click", () => folder.refresh());
  byId("open-properties").addEventListener("click", () => openProperties());
  window.addEventListener("popstate", () => showRoute());
  window.addEventListener("hashchange", () => showRoute());
  // Closing the dialog takes its part off the address (back returns to it).
  dialog.onClose = () => {
    const r = route();
    if (r.props.length) go({ ...r, props: [] });
    if (!document.activeElement || document.activeElement === document.body) byId("files").focus({ preventScroll: true });
  };
  jobs.sharePath = (realPath) => sharePathOf(realPath, shares);
  jobs.onUndo = (job) => undoDialog.open(job.taskid, job.label);
  dialog.onAclChanged = async () => {
    await folder.refresh();
    if (dialog.isOpen) dialog.refresh(await folder.selectedEntries());
  };
  jobs.onFinished = async () => {
    if (!byId("changes-view").hidden) await changes.load();
    if (byId("folder-view").hidden) return;
    await folder.refresh();
    if (dialog.isOpen) dialog.refresh(await folder.selectedEntries());
  };
  const loginToken = location.pathname === "/login" ? new URLSearchParams(location.search).get("token") : null;
  if (loginToken) {
    // Out of the address bar and the history before anything else happens.
    history.replaceState(null, "", "/");
    offerAddressLogin(loginToken);
  } else {
    restoreSession();
  }
}

start();
