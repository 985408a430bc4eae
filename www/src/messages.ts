// The one catalogue of every text the page shows, ready for translation:
// plain strings with {name} placeholders, and plural forms chosen through
// Intl.PluralRules. Numbers in placeholders are formatted by the caller.

type Plural = { one: string; other: string };
type Entry = string | Plural;

export const locale = "en";
export const direction: "ltr" | "rtl" = "ltr";

const en: Record<string, Entry> = {
  "app.title": "Files",
  "app.skip": "Skip to the file list",
  "theme.label": "Theme",
  "theme.system": "Follow the system",
  "theme.light": "Light",
  "theme.dark": "Dark",

  "login.heading": "Log in",
  "login.account": "Account",
  "login.password": "Password",
  "login.submit": "Log in",
  "login.address": "Log in as the user who started the host.",
  "login.addressButton": "Log in",
  "login.addressNeeded": "Open the login address the host printed when it started.",
  "login.busy": "Logging in…",
  "login.expired": "Your session has ended. Log in again to go on where you were.",
  "logout.button": "Log out",
  "logout.done": "Logged out.",
  "session.as": "Logged in as {account}",
  "session.admin": "administrator",

  "shares.heading": "Shares",
  "shares.none": "No share is open to you.",
  "shares.unavailable": "This host offers no list of shares.",
  "shares.readOnly": "read-only",
  "shares.acl": "managed by access control lists",
  "shares.locked": "locked",
  "shares.home": "your home folder",
  "crumbs.label": "Location",
  "crumbs.shares": "Shares",

  "list.label": "Contents of {folder}",
  "list.empty": "This folder is empty.",
  "list.loading": "Loading…",
  "list.count": { one: "{n} entry", other: "{n} entries" },
  "list.selected": { one: "{n} selected", other: "{n} selected" },
  "list.unreadable": "(cannot be read: {reason})",
  "list.selectRow": "Select {name}",
  "col.name": "Name",
  "col.size": "Size",
  "col.mtime": "Modified",
  "col.owner": "Owner",
  "col.group": "Group",
  "col.mode": "Permissions",
  "sort.ascending": "sorted ascending",
  "sort.descending": "sorted descending",
  "sort.by": "Sort by {column}",
  "type.file": "File",
  "type.folder": "Folder",
  "type.link": "Link",
  "type.other": "Special file",
  "type.mixed": "Several kinds",
  "link.to": "link to {target}",
  "toolbar.properties": "Properties…",
  "toolbar.selectAll": "Select all",
  "toolbar.refresh": "Refresh",

  "props.title.one": "Properties of {name}",
  "props.title.many": { one: "Properties of {n} entry", other: "Properties of {n} entries" },
  "props.close": "Close",
  "props.general": "General",
  "props.path": "Path",
  "props.type": "Type",
  "props.size": "Size",
  "props.sizeOnDisk": "Size on disk",
  "props.sizeOnDiskFolder": "Not counted for folders",
  "props.modified": "Modified",
  "props.aclOwner": "ACL owner",
  "props.aclOwnerValue": "{name} ({type})",
  "props.aclUser": "user",
  "props.aclGroup": "group",
  "props.mayTake": "You may take ownership.",
  "props.mayNotTake": "You may not take ownership.",
  "props.noAcl": "This file system has no access control lists.",
  "props.loading": "Loading…",
  "props.many.names": "{names}",
  "props.many.more": { one: "and {n} more", other: "and {n} more" },
  "props.notice.acl":
    "This share is managed by access control lists: its permissions cannot be changed here (the service refuses with error 447).",
  "props.notice.readOnly": "This share is read-only: nothing in it can be changed.",
  "props.notice.roPrivilege": "You may only read this share: nothing in it can be changed.",

  "owner.heading": "Owner and group",
  "owner.owner": "Owner",
  "owner.group": "Group",
  "owner.readOnlyWhy": "Only administrators can change the owner and the group.",
  "owner.pickerHint": "Type to filter by name or full name",
  "owner.noMatch": "No match",
  "owner.more": { one: "{n} more match: type more to narrow", other: "{n} more matches: type more to narrow" },
  "owner.useOwnGroup": "Use {user}'s own group {group}",
  "owner.mixed": "Multiple",
  "owner.unknown": "unknown ({id})",
  "owner.option": "{name} ({id})",
  "owner.optionFull": "{fullName}: {name} ({id})",

  "perm.heading": "Permissions",
  "perm.octal": "Octal",
  "perm.text": "As letters",
  "perm.octalInvalid": "Four octal digits (0 to 7), such as 0755.",
  "perm.textInvalid": "Nine letters such as rwxr-xr-x.",
  "perm.mixedOctal": "Multiple",
  "perm.class.owner": "Owner",
  "perm.class.group": "Group",
  "perm.class.others": "Others",
  "perm.right.read": "Read",
  "perm.right.write": "Write",
  "perm.right.execute": "Execute",
  "perm.cell": "{cls} {right}",
  "perm.setuid": "Set user ID on execution",
  "perm.setgid": "Set group ID (folders: new files get the folder's group)",
  "perm.sticky": "Sticky (folders: only owners may delete their files)",
  "perm.specialsMany": "The special bits can be changed one entry at a time.",
  "perm.notOwner": "Only the owner ({owner}) or an administrator can change these permissions.",
  "perm.mixedWords": "Differs between the entries",
  "perm.keepWords": "Unchanged where marked as mixed",
  "access.none": "No access",
  "access.file.readWrite": "Read and write",
  "access.file.readWriteRun": "Read, write and run",
  "access.file.readOnly": "Read-only",
  "access.file.readRun": "Read and run",
  "access.file.writeOnly": "Write only",
  "access.file.writeRun": "Write and run",
  "access.file.runOnly": "Run only (cannot read)",
  "access.folder.full": "List, open, create and delete files",
  "access.folder.readOnly": "List and open files",
  "access.folder.listOnly": "List file names only",
  "access.folder.passOnly": "Open files known by name, no listing",
  "access.folder.passWrite": "Open, create and delete files known by name, no listing",
  "access.folder.noAccessWrite": "No access (write needs execute)",

  "apply.button": "Apply",
  "apply.nothing": "Nothing has been changed yet.",
  "apply.started": "Change started: follow it under Background changes.",
  "recur.heading": "Enclosed files and folders",
  "recur.button": "Apply to enclosed files and folders…",
  "recur.intro": "Changes everything inside the selected folders as well, now, once. This is an action, not a setting.",
  "recur.files": "Files get",
  "recur.folders": "Folders get",
  "recur.sameMode": "The same permissions as above",
  "recur.folderMode": "Folder permissions (octal)",
  "recur.execOnly": "Execute only for folders and for files that are already executable",
  "recur.previewing": "Counting what would change…",
  "recur.previewingDone": "Counting what would change… {done} entries so far",
  "recur.preview": "{changing} will change ({files}, {folders})",
  "recur.previewSkipped": { one: "{list} is skipped", other: "{list} are skipped" },
  "recur.previewUnchanged": { one: "{n} is already right", other: "{n} are already right" },
  "recur.previewFailed": "{failed} cannot be read and would fail.",
  "recur.confirm": "Change them",
  "recur.cancel": "Back",
  "recur.ownerToo": "The new owner and group are applied to the enclosed entries too.",
  "recur.onlyFolders": "Select a folder to change what it encloses.",

  "n.entries": { one: "{n} entry", other: "{n} entries" },
  "n.files": { one: "{n} file", other: "{n} files" },
  "n.folders": { one: "{n} folder", other: "{n} folders" },
  "n.links": { one: "{n} link", other: "{n} links" },
  "n.mounts": { one: "{n} other mount", other: "{n} other mounts" },
  "n.hidden": { one: "{n} hidden metadata folder", other: "{n} hidden metadata folders" },
  "n.notOwned": { one: "{n} entry of another owner", other: "{n} entries of other owners" },

  "jobs.heading": "Background changes",
  "jobs.none": "No change is running.",
  "jobs.mode": "Permissions {mode} on {what}",
  "jobs.owner": "Owner and group on {what}",
  "jobs.modeOwner": "Permissions {mode}, owner and group on {what}",
  "jobs.preview": "Counting {what}",
  "jobs.retry": { one: "Retry of {n} failed entry", other: "Retry of {n} failed entries" },
  "jobs.recursive": "{what} and everything inside",
  "jobs.manyItems": { one: "{n} entry", other: "{n} entries" },
  "jobs.current": "Now at {path}",
  "jobs.starting": "Starting…",
  "jobs.progress": "{done} of {total}",
  "jobs.progressNoTotal": { one: "{n} entry handled", other: "{n} entries handled" },
  "jobs.rate": "{rate} per second",
  "jobs.cancel": "Cancel",
  "jobs.cancelLabel": "Cancel: {what}",
  "jobs.dismiss": "Dismiss",
  "jobs.dismissLabel": "Dismiss: {what}",
  "jobs.cancelling": "Cancelling…",
  "jobs.done": "Done.",
  "jobs.summary.changed": { one: "{n} changed", other: "{n} changed" },
  "jobs.summary.unchanged": { one: "{n} already right", other: "{n} already right" },
  "jobs.summary.skipped": { one: "{n} skipped", other: "{n} skipped" },
  "jobs.summary.failed": { one: "{n} failed", other: "{n} failed" },
  "jobs.cancelledAfter": { one: "Cancelled after {n} entry.", other: "Cancelled after {n} entries." },
  "jobs.cancelled": "Cancelled.",
  "jobs.failed": "Failed: {reason}",
  "jobs.errors": "Entries that could not be changed",
  "jobs.errorsMore": { one: "and {n} more not listed", other: "and {n} more not listed" },
  "jobs.copy": "Copy the list",
  "jobs.copied": "Copied.",
  "jobs.copyFailed": "The browser did not allow copying: select the list and copy it by hand.",
  "jobs.retryFailed": "Retry failed",
  "jobs.lost": "The host no longer knows this change.",

  "error.unknown": "The request failed (error {code}).",
  "error.network": "The host cannot be reached. Check the connection and try again.",
  "error.unreadable": "The host sent a reply the page cannot read.",
  "error.0": "The change stopped without a reason (for instance a local owner or group that does not exist).",
  "error.120": "The request was malformed ({name}: {reason}).",
  "error.401": "The entry cannot be read or changed (it may be missing, or a folder on the way may not be opened).",
  "error.402": "The entry is outside its folder or share, or on another mount.",
  "error.403": "The access control list could not be read.",
  "error.406": "Your account is unknown to the system, or you have no read-write privilege here.",
  "error.407": "Permission denied.",
  "error.410": "A remote mount does not answer.",
  "error.411": "The access control list is damaged.",
  "error.416": "The access control list could not be read.",
  "error.422": "Not a regular file.",
  "error.443": "This file system has no access control lists.",
  "error.446": "The share is locked (encrypted) or cannot be used.",
  "error.447": "The share is managed by access control lists: permissions cannot be changed.",
  "error.448": "The owner was not found in the domain.",
  "error.449": "The group was not found in the domain.",
  "error.451": "A user-space mount does not answer.",
  "error.460": "The background change ended without a result (it was stopped or could not write).",
  "error.461": "The host's task store is full: no change can start now.",
  "error.1811": "No such file, folder or share.",
  "error.9001": "This host does not offer this function.",
  "error.9002": "This host does not offer this version of the function.",
  "error.9003": "This host does not offer this function.",
  "error.9004": "Enter an account and a password.",
  "error.9005": "You may not act as that user.",
  "error.9006": "The host's module gave no answer.",
  "error.9010": "Your session has ended.",
  "error.9011": "The page's session token does not match; reload the page.",
  "error.9012": "The address carried parameters the host refuses.",
  "error.9013": "The host could not read the request.",
  "error.9014": "The request's header was too large.",
  "error.9015": "The request was too large.",
  "error.9016": "The request took too long to arrive.",
  "error.9017": "Wrong account or password, or a login address used before.",
  "error.9018": "No such address.",
  "error.9019": "The address does not take this kind of request.",
  "error.9020": "The host could not keep the session or reach the login service. Try again later.",
  "error.9021": "This host has no passwords: use the login address it printed.",
  "error.9022": "The host could not read the request's format.",
  "error.9023": "The host refused a login that did not come from its own page.",
  "error.9024": "Too many requests at once. Try again in a moment.",
};

const plurals = new Intl.PluralRules(locale);

export function t(key: string, params: Record<string, string | number> = {}): string {
  const entry = en[key];
  if (entry === undefined) throw new Error("no message " + key);
  let text: string;
  if (typeof entry === "string") {
    text = entry;
  } else {
    const count = typeof params.count === "number" ? params.count : 0;
    text = plurals.select(count) === "one" ? entry.one : entry.other;
  }
  return text.replace(/\{(\w+)\}/g, (_, name: string) => (name in params ? String(params[name]) : "{" + name + "}"));
}

export function has(key: string): boolean {
  return key in en;
}

// Every error number the service answers has its sentence; an unknown one
// still reads as words, with the number for the record.
export function errorText(code: number, detail?: Record<string, unknown>): string {
  if (code === -1) return t("error.network");
  if (code === -2) return t("error.unreadable");
  const key = "error." + code;
  if (!has(key)) return t("error.unknown", { code });
  if (code === 120 && detail) {
    return t(key, { name: String(detail.name ?? "?"), reason: String(detail.reason ?? "?") });
  }
  return t(key);
}

// Fills every element that names a message: data-msg (its text),
// data-msg-label (aria-label), data-msg-placeholder, data-msg-title.
export function fillStatic(root: ParentNode): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-msg]")) el.textContent = t(el.dataset.msg!);
  for (const el of root.querySelectorAll<HTMLElement>("[data-msg-label]"))
    el.setAttribute("aria-label", t(el.dataset.msgLabel!));
  for (const el of root.querySelectorAll<HTMLElement>("[data-msg-placeholder]"))
    el.setAttribute("placeholder", t(el.dataset.msgPlaceholder!));
  for (const el of root.querySelectorAll<HTMLElement>("[data-msg-title]"))
    el.setAttribute("title", t(el.dataset.msgTitle!));
}
