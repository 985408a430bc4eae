// The catalogues of every text the page shows: English here (the one every
// other catalogue follows, key by key), German and Arabic in files of their
// own. Plain strings with {name} placeholders, and plural forms chosen
// through Intl.PluralRules of the page's locale (a language needs only the
// forms its rules name). Numbers in placeholders are formatted by the caller,
// mostly through format.ts.
import { ar } from "./messages.ar";
import { de } from "./messages.de";

export type Plural = { zero?: string; one?: string; two?: string; few?: string; many?: string; other: string };
export type Entry = string | Plural;
export type Catalogue = Record<string, Entry>;

const en: Record<string, Entry> = {
  "app.title": "Files",
  "app.skip": "Skip to the file list",
  "theme.label": "Theme",
  "theme.system": "Follow the system",
  "theme.light": "Light",
  "theme.dark": "Dark",
  "language.label": "Language",
  "language.browser": "As the browser",

  "login.heading": "Log in",
  "login.account": "Account",
  "login.password": "Password",
  "login.submit": "Log in",
  "login.address": "Log in as the user who started the host.",
  "login.addressButton": "Log in",
  "login.addressNeeded":
    "Open the login address the host printed when it started. Each address logs in once: for a new one, run “tarn-webapi login-address --config FILE” on the host as the user who started it (FILE: its configuration).",
  "login.busy": "Logging in…",
  "login.backingOff": {
    one: "Too many failed logins for this account: trying again in {n} second…",
    other: "Too many failed logins for this account: trying again in {n} seconds…",
  },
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
  // Finding things in a folder: the filter, the path bar.
  "list.matching": { one: "{n} entry of {total} matches", other: "{n} entries of {total} match" },
  "list.noMatch": "No entry here has “{filter}” in its name.",
  "filter.label": "Filter by name",
  "filter.placeholder": "Filter by name",
  "path.label": "Go to folder",
  "path.placeholder": "/share/folder",
  "path.hint": "Type a folder’s path and press Enter (Ctrl+L comes here)",
  "path.go": "Go",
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
  "props.sizeFolders": "Not counted for folders",
  "props.sizeFilesOnly": "{size} in {files} (folders not counted)",
  "props.modified": "Modified",
  "props.aclOwner": "ACL owner",
  "props.aclOwnerValue": "{name} ({type})",
  "props.aclOwnerFull": "{fullName}: {account}",
  "props.aclUser": "user",
  "props.aclGroup": "group",
  "props.mayTake": "You may take ownership.",
  "props.mayNotTake": "You may not take ownership.",
  "props.noAcl": "This file system has no access control lists.",
  "props.loading": "Loading…",
  "props.many.names": "{names}",
  "props.many.more": { one: "and {n} more", other: "and {n} more" },
  "props.notice.acl":
    "This share is managed by access control lists: modes cannot be changed here (the service refuses with error 447); its access control lists can, below.",
  "props.notice.readOnly": "This share is read-only: nothing in it can be changed.",
  "props.notice.roPrivilege": "You may only read this share: nothing in it can be changed.",

  "owner.heading": "Owner and group",
  "owner.owner": "Owner",
  "owner.group": "Group",
  "owner.readOnlyWhy": "Only administrators can change the owner and the group.",
  "owner.pickerHint": "Type to filter by name or full name",
  "owner.noMatch": "No match",
  "owner.notChosen": "Choose a name from the list, or empty the field to keep the one shown.",
  "owner.more": { one: "{n} more match: type more to narrow", other: "{n} more matches: type more to narrow" },
  "owner.useOwnGroup": "Use {user}'s own group {group}",
  "owner.mixed": "Multiple",
  "owner.unknown": "unknown ({id})",
  "owner.option": "{name} ({id})",
  "owner.optionFull": "{fullName}: {name} ({id})",

  "perm.heading": "Permissions",
  "perm.octal": "Octal",
  "perm.text": "As letters",
  "perm.octalInvalid": "Three or four octal digits (0 to 7), such as 0755.",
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
  "perm.unreadable": "The permissions of {name} could not be read ({reason}), so they cannot be changed here.",
  "perm.notOwner": "Only the owner ({owner}) or an administrator can change these permissions.",
  "perm.mixedWords": "Differs between the entries",
  "perm.keepWords": "Unchanged where marked as mixed",
  // The access control list editor.
  "acl.heading": "Access control list",
  "acl.manyEntries": "Access control lists are read and changed one entry at a time.",
  "acl.noLink": "A symbolic link has no access control list of its own.",
  "acl.extended": "This entry has an access control list beyond its mode.",
  "acl.plain": "This entry has its mode only: add a user or a group to give them rights of their own.",
  "acl.accessCaption": "Who may do what",
  "acl.defaultCaption": "Default entries",
  "acl.defaultHeading": "New files and folders inside get",
  "acl.defaultNone": "Nothing is set: new files and folders inside get the mode the program that makes them asks for, less its umask.",
  "acl.defaultClear": "Remove these",
  "acl.sameAsAbove": "Same as above",
  "acl.col.who": "Who",
  "acl.col.effective": "In effect",
  "acl.who.owner": "Owner",
  "acl.who.ownerNamed": "Owner ({name})",
  "acl.who.owningGroup": "Owning group",
  "acl.who.owningGroupNamed": "Owning group ({name})",
  "acl.who.user": "User {name}",
  "acl.who.group": "Group {name}",
  "acl.who.other": "Everyone else",
  "acl.addUser": "Add a user",
  "acl.addGroup": "Add a group",
  "acl.addUserDefault": "Add a user for new entries",
  "acl.addGroupDefault": "Add a group for new entries",
  "acl.addUserNamed": "Add a user by name",
  "acl.addGroupNamed": "Add a group by name",
  "acl.add": "Add",
  "acl.remove": "Remove",
  "acl.removeRow": "Remove {who}",
  "acl.maskTakes": "The mask takes away {rights}.",
  "acl.mask": "Mask",
  "acl.maskExplained":
    "The mask is the most that named users, named groups and the owning group may get: a right it lacks is taken from them, whatever their entry says. The owner and everyone else are not limited by it.",
  "acl.maskStored": "It is as stored.",
  "acl.maskAuto": "On Apply it becomes everything these entries are given, unless you set it here.",
  "acl.maskSet": "You set it: it is written as shown.",
  "acl.presetLabel": "Start from a preset",
  "acl.presetNone": "Choose…",
  "acl.preset.private": "Private to the owner",
  "acl.preset.team": "Team folder: the group may change it, new files too",
  "acl.preset.othersRead": "Read-only for everyone else",
  "acl.presetWrites": "On Apply this writes these entries:",
  "acl.presetNoDefault": "(no defaults for new files and folders)",
  "acl.apply": "Apply access control list",
  "acl.applying": "Applying…",
  "acl.applied": "Access control list applied.",
  "acl.removeAll": "Remove the extended entries",
  "acl.recurOpen": "Apply to enclosed files and folders…",
  "acl.recurIntro":
    "The changes above, made to this folder and everything in it: folders get them whole, files without the entries for new files; execute only where a file has it already.",
  "acl.recurNothing": "Nothing is changed above: edit the entries first.",
  "acl.treeLabel": "Access control list of {what}",
  "acl.checkHeading": "Check access for…",
  "acl.checkFor": "Check access for",
  "acl.checkMay": "{name}: {access}.",
  "acl.checkMayGroup": "Members of {name}, through the group's entries: {access}.",
  "acl.checkForGroup": "Check access for a group",
  "acl.checkWhy": "Decided by {rule}, which gives {perm}.",
  "acl.checkMasked": "The mask leaves {effective} of it.",
  "acl.checkBlocked": "But {name} cannot reach it by its path: they may not open {folders}.",
  "acl.rule.superuser": "the superuser's rights",
  "acl.rule.owner": "the owner's entry",
  "acl.rule.named_user": "their own named entry",
  "acl.rule.group": "the entries of their groups",
  "acl.rule.other": "the entry for everyone else",
  "acl.chmodMask": "This entry has an access control list: a mode change makes the group bits its mask ({mask}), not the owning group's rights.",
  "acl.chmodLoses": "{who} then loses {rights}.",
  "acl.chmodInstead": "Remove the extended entries instead",
  "list.aclMark": "has an access control list",
  "list.aclDefaultMark": "gives new entries an access control list",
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
  // What Apply will change on one entry, before it is pressed.
  "apply.will": "Apply changes {list}.",
  "apply.will.mode": "permissions {from} → {to}",
  "apply.will.owner": "owner {from} → {to}",
  "apply.will.group": "group {from} → {to}",
  "recur.heading": "Enclosed files and folders",
  "recur.button": "Apply to enclosed files and folders…",
  "recur.intro": "Changes everything inside the selected folders as well, now, once. This is an action, not a setting.",
  "recur.files": "Files get",
  "recur.folders": "Folders get",
  "recur.sameMode": "The same permissions as above",
  "recur.folderMode": "Folder permissions (octal)",
  "recur.folderModeInvalid": "Folder permissions: three or four octal digits (0 to 7), such as 0755.",
  "recur.folderModeOne": "Folders get permissions of their own when one folder is selected.",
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
  "n.hardLinks": { one: "{n} file with other hard links", other: "{n} files with other hard links" },

  "jobs.heading": "Background changes",
  "jobs.none": "No change is running.",
  "jobs.mode": "Permissions {mode} on {what}",
  "jobs.modeOwnerGroup": "Permissions {mode}, owner and group on {what}",
  "jobs.modeOwner": "Permissions {mode} and owner on {what}",
  "jobs.modeGroup": "Permissions {mode} and group on {what}",
  "jobs.modeAny": "Permissions on {what}",
  "jobs.modeAnyOwnerGroup": "Permissions, owner and group on {what}",
  "jobs.modeAnyOwner": "Permissions and owner on {what}",
  "jobs.modeAnyGroup": "Permissions and group on {what}",
  "jobs.setOwnerGroup": "Owner and group on {what}",
  "jobs.setOwner": "Owner on {what}",
  "jobs.setGroup": "Group on {what}",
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
  "jobs.cancelTooLate": "The Cancel came after the last entry: the change had ended.",
  "jobs.failed": "Failed: {reason}",
  "jobs.errors": "Entries that could not be changed",
  "jobs.errorsMore": { one: "and {n} more not listed", other: "and {n} more not listed" },
  "jobs.copy": "Copy the list",
  "jobs.copied": "Copied.",
  "jobs.copyFailed": "The browser did not allow copying: select the list and copy it by hand.",
  "jobs.retryFailed": "Retry failed",
  "jobs.lost": "The host no longer knows this change.",

  "jobs.undo": "Undo",
  "jobs.undoLabel": "Undo: {what}",
  "jobs.undone": "Undone.",
  "jobs.undoOf": "Undo of {what}",
  "jobs.summary.restored": { one: "{n} restored", other: "{n} restored" },
  "jobs.summary.setIdLeftOut": { one: "{n} without its set-id bits", other: "{n} without their set-id bits" },
  "jobs.summary.changedSince": { one: "{n} left as changed since", other: "{n} left as changed since" },
  "jobs.summary.alreadyBack": { one: "{n} already back", other: "{n} already back" },
  "jobs.summary.notPermitted": { one: "{n} not yours to change", other: "{n} not yours to change" },
  "jobs.skipped": "Entries left as they are",

  "nav.label": "Sections",
  "nav.shares": "Shares",
  "nav.changes": "Recent changes",

  "changes.heading": "Recent changes",
  "changes.intro": "Your latest changes of permissions and owners. Undo puts back what each changed, entry by entry; an entry someone changed since is left as it is.",
  "changes.loading": "Loading…",
  "changes.none": "You have made no change that can be undone.",
  "changes.refresh": "Refresh",
  "changes.col.when": "When",
  "changes.col.what": "Folder and items",
  "changes.col.asked": "What was asked",
  "changes.col.entries": "Entries",
  "changes.col.state": "State",
  "changes.col.action": "Action",
  "changes.itemsMore": { one: "{list} and {n} more", other: "{list} and {n} more" },
  "changes.inside": "{what} on everything inside",
  "changes.mode": "mode {mode}",
  "changes.folderMode": "folders {mode}",
  "changes.owner": "owner {owner}",
  "changes.group": "group {group}",
  "changes.execOnly": "execute only where present",
  "changes.undoOfKnown": "undo of “{what}”",
  "changes.undoOfUnknown": "undo of an earlier change",
  "changes.nothing": "nothing",
  "changes.undone": "Undone",
  "changes.undoneWhen": "Undone {when}",
  "changes.notEnded": "Did not end (stopped, killed or still running)",
  "changes.kept": "Kept",
  "changes.undo": "Undo…",
  "changes.undoLabel": "Undo the change of {when}: {asked}",

  "undo.title": "Undo: {what}",
  "undo.counting": "Counting what would be put back…",
  "undo.preview": "{restorable} will be put back; {changedSince} will be left as they are.",
  "undo.previewNoneChanged": "{restorable} will be put back.",
  "undo.restorable": { one: "{n} entry", other: "{n} entries" },
  "undo.changedSince": { one: "{n} changed since", other: "{n} changed since" },
  "undo.alreadyBack": { one: "{n} is already as it was.", other: "{n} are already as they were." },
  "undo.notPermitted": {
    one: "{n} belongs to someone else and will be left as it is.",
    other: "{n} belong to others and will be left as they are.",
  },
  "undo.setIdLeftOut": {
    one: "{n} will be put back without its set-id bits, since others could write it meanwhile.",
    other: "{n} will be put back without their set-id bits, since others could write them meanwhile.",
  },
  "undo.unchecked": {
    one: "{n} more lies in folders the undo opens first; it is looked at then.",
    other: "{n} more lie in folders the undo opens first; they are looked at then.",
  },
  "undo.failed": { one: "{n} cannot be put back and would fail.", other: "{n} cannot be put back and would fail." },
  "undo.skippedList": "Not put back as they were",
  "undo.confirm": "Undo the change",
  "undo.back": "Back",
  "undo.started": "Undo started: follow it under Background changes.",
  "reason.changed": "changed since",
  "reason.replaced": "another entry has its name now",
  "reason.link": "a link has its name now (not followed)",
  "reason.gone": "no longer there",
  "reason.mount": "on another mount",
  "reason.hardlinks": "has other hard links; left unchanged",
  "reason.owner": "{owner}'s folder, which you cannot open; left as it is",
  "reason.setid": "put back without its set-id bits: others could write it meanwhile",
  "reason.unknown": "left as it is ({reason})",

  "error.unknown": "The request failed (error {code}).",
  "error.network": "The host cannot be reached. Check the connection and try again.",
  "error.unreadable": "The host sent a reply the page cannot read.",
  "error.0": "The change stopped without a reason (for instance a local owner or group that does not exist).",
  "error.120": "The request was malformed ({name}: {reason}).",
  "error.400": "The module does not offer this function.",
  "error.401": "The entry cannot be read or changed (it may be missing, or a folder on the way may not be opened).",
  "error.402": "The entry is outside its folder or share, or on another mount.",
  "error.403": "The access control list could not be read.",
  "error.406": "Your account is unknown to the system, or you have no read-write privilege here.",
  "error.407": "Permission denied.",
  "error.408": "No such entry: a part of its path is not a folder.",
  "error.410": "A remote mount does not answer.",
  "error.411": "The access control list is damaged.",
  "error.416": "The access control list could not be read.",
  "error.422": "Not a regular file.",
  "error.443": "This file system has no access control lists.",
  "error.444": "This kind of file system cannot be changed here.",
  "error.445": "Entries on a remote file system cannot be changed here.",
  "error.446": "The share is locked (encrypted) or cannot be used.",
  "error.447": "The share is managed by access control lists: permissions cannot be changed.",
  "error.448": "The owner was not found in the domain.",
  "error.449": "The group was not found in the domain.",
  "error.451": "A user-space mount does not answer.",
  "error.460": "The background change ended without a result (it was stopped or could not write).",
  "error.461": "The host's task store is full: no change can start now.",
  "error.462": "The journal of changes could not be written: nothing was changed that it could not record.",
  "error.462.full": "The disk that holds the journal of changes is full: nothing was changed that it could not record.",
  "error.463": "This change is not in your journal of changes (it is too old, or the journal was off).",
  "error.464": "This change has been undone already.",
  "error.465": "This change is still running: wait for it to end, or cancel it, before undoing it.",
  "error.466": "It has other hard links, perhaps outside the share; left unchanged.",
  "error.467": "Another undo is putting this change back at the moment.",
  "error.468": "Too many items for one change: change them in smaller groups.",
  "error.469": "Part of this change's journal cannot be read: what it holds was put back, but the change is not marked undone.",
  "error.470": "The change's record could not be removed: its status still shows how it ended.",
  "error.472": "Only the owner (or an administrator) can change this entry's access control list.",
  "error.473": "Only an administrator can check what another account may do.",
  "error.474": "Only folders have defaults for new files and folders.",
  "error.475": "The owner, owning group and everyone else entries cannot be removed.",
  "error.476": "A symbolic link has no access control list of its own.",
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
  "error.9017.password": "Wrong account or password.",
  "error.9017.address":
    "This login address has been used already (each logs in once), or the host has been started again since it was printed.",
  "error.9018": "No such address.",
  "error.9019": "The address does not take this kind of request.",
  "error.9020": "The host could not keep the session or reach the login service. Try again later.",
  "error.9021": "This host has no passwords: use the login address it printed.",
  "error.9022": "The host could not read the request's format.",
  "error.9023": "The host refused a login that did not come from its own page.",
  "error.9024": "Too many requests at once. Try again in a moment.",
  "error.9025": "Too many failed logins for this account. Wait a few seconds, then try again.",
  "error.9026": "The host does not answer to this address. Open the page under the host's own name.",
};

// sizeUnits: how the folder list and the dialog abbreviate kB, MB... (Arabic's
// "short" spells out the kilobyte whole, "كيلوبايت", where its megabyte is
// "م.ب"; its "narrow" abbreviates both alike).
export type Language = {
  code: string;
  name: string;
  dir: "ltr" | "rtl";
  messages: Catalogue;
  sizeUnits?: "short" | "narrow";
};

// Each language named in its own words, as the chooser lists it.
export const languages: Language[] = [
  { code: "en", name: "English", dir: "ltr", messages: en },
  { code: "de", name: "Deutsch", dir: "ltr", messages: de },
  { code: "ar", name: "العربية", dir: "rtl", messages: ar, sizeUnits: "narrow" },
];

// The language of the page and the locale its numbers and dates follow:
// the one chosen ("auto" or nothing: the browser's), else the first of the
// browser's languages there is a catalogue for, else English. The locale is
// the browser's own tag when it names the same language ("de-AT" keeps
// Austrian dates), so that a region's formats survive the choice.
export function pickLanguage(choice: string | null, preferred: readonly string[]): { language: Language; locale: string } {
  const primary = (tag: string) => tag.toLowerCase().split("-")[0];
  const byCode = (code: string) => languages.find((l) => l.code === code);
  const browsers = preferred.map((tag) => ({ tag, language: byCode(primary(tag)) }));
  const chosen = choice && choice !== "auto" ? byCode(choice) : undefined;
  const language = chosen ?? browsers.find((b) => b.language)?.language ?? languages[0];
  const tag = browsers.find((b) => b.language === language)?.tag ?? language.code;
  let locale = language.code;
  try {
    locale = Intl.getCanonicalLocales(tag)[0];
  } catch {
    // A malformed tag from the browser: the language's own code serves.
  }
  return { language, locale };
}

function storedChoice(): string | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage.getItem("tarn.language");
  } catch {
    return null;
  }
}

const picked = pickLanguage(storedChoice(), typeof navigator === "undefined" ? [] : navigator.languages ?? [navigator.language]);
export const language = picked.language;
export const locale = picked.locale;
export const direction: "ltr" | "rtl" = language.dir;

const plurals = new Intl.PluralRules(locale);

// In a right-to-left page a value (a path, a name) is isolated from the
// sentence around it, so that its own direction cannot reorder it; a plain
// number, formatted in the locale's digits already, is left as it is.
const plainNumber = /^[\p{N}\s.,\u066B\u066C%+-]*$/u;
const isolate =
  direction === "rtl"
    ? (text: string) => (plainNumber.test(text) ? text : "\u2068" + text + "\u2069")
    : (text: string) => text;

// A message of the page's language; one its catalogue lacks yet is given in
// English rather than not at all (tests/www/unit/catalogues.test.ts names any
// such key).
export function t(key: string, params: Record<string, string | number> = {}): string {
  const entry = language.messages[key] ?? en[key];
  if (entry === undefined) throw new Error("no message " + key);
  let text: string;
  if (typeof entry === "string") {
    text = entry;
  } else {
    const count = typeof params.count === "number" ? params.count : 0;
    const category = plurals.select(count) as keyof Plural;
    text = entry[category] ?? entry.other;
  }
  return text.replace(/\{(\w+)\}/g, (_, name: string) => (name in params ? isolate(String(params[name])) : "{" + name + "}"));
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
  if (code === 462 && detail?.reason === "journal full") return t("error.462.full");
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
