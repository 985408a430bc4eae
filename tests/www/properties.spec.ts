// The Properties dialog against the disk: the three property queries, the
// grid in sync with its octal and letter forms, a change applied and read
// back with stat, several entries with mixed modes where kept bits stay,
// the pickers of an administrator, what Apply will change said before it,
// the read-only view of anyone else, the notices of ACL and read-only
// shares, and a keyboard-only pass.
import * as fs from "node:fs";
import { Page } from "@playwright/test";
import {
  account, admin, alice, bob, expect, folderAddress, groupId, Host, isRoot, loginWithPassword, make, setPasswords,
  skipUnlessReady, stat, test,
} from "./host";

let host: Host;
let docs = "";

test.beforeAll(async () => {
  if (!isRoot()) return;
  setPasswords();
  host = new Host({
    mode: "system",
    shares: {
      docs: "rw = tarn_t_alice, tarn_t_bob, @tarn_t_admins",
      managed: "rw = tarn_t_alice\nacl = yes",
      frozen: "rw = tarn_t_alice\nread_only = yes",
    },
  });
  docs = host.sharePath("docs");
  make(host.sharePath("managed") + "/m.txt", "file", 0o644, account(alice), "m");
  make(host.sharePath("frozen") + "/f.txt", "file", 0o644, account(alice), "f");
  await host.start();
});
test.afterAll(async () => {
  await host?.stop();
  host?.cleanUp();
});
test.beforeEach(() => skipUnlessReady());

// A folder of the test's own in the docs share.
function folderFor(name: string): string {
  const where = docs + "/" + name;
  make(where, "folder", 0o755, account(alice));
  return where;
}

async function openProps(page: Page, folder: string, names: string[]): Promise<void> {
  await page.goto(folderAddress(host, folder));
  for (const [i, n] of names.entries()) {
    await page.getByRole("row", { name: new RegExp(n.replace(".", "\\.")) }).click({ modifiers: i ? ["Control"] : [] });
  }
  await page.getByTestId("open-properties").click();
  await expect(page.getByTestId("properties")).toBeVisible();
}

async function waitForJob(page: Page): Promise<string> {
  const summary = page.getByTestId("job").first().getByTestId("job-summary");
  await expect(summary).toBeVisible({ timeout: 20_000 });
  return (await summary.textContent()) ?? "";
}

test("one file: the three queries' values, and the grid, octal and letters in sync both ways", async ({ page }) => {
  const dir = folderFor("one");
  make(dir + "/report.txt", "file", 0o640, account(alice), "y".repeat(10_000));
  const when = new Date(Date.UTC(2023, 4, 6, 7, 8, 9));
  fs.utimesSync(dir + "/report.txt", when, when);
  await loginWithPassword(page, host, alice);
  await openProps(page, "/docs/one", ["report.txt"]);
  const dialog = page.getByTestId("properties");
  await expect(dialog.getByRole("heading", { name: "Properties of report.txt" })).toBeVisible();
  await expect(page).toHaveURL(/props=report\.txt/);
  await expect(page.getByTestId("fact-path")).toHaveText("/docs/one/report.txt");
  await expect(page.getByTestId("fact-size")).toHaveText("9.8 kB");
  const blocks = fs.statSync(dir + "/report.txt").blocks * 512;
  await expect(page.getByTestId("fact-disk")).toHaveAttribute("title", blocks.toLocaleString("en-US") + " bytes");
  await expect(page.getByTestId("fact-mtime")).toContainText("Saturday, May 6, 2023 at 7:08:09 AM UTC");
  // The account as the Owner field names it (login name and id), after its full name.
  await expect(page.getByTestId("fact-acl-name")).toHaveText(`Alice Liddell: ${alice} (${account(alice).uid}) (user)`);
  await expect(page.getByTestId("fact-take")).toHaveText("You may take ownership.");

  const octal = page.getByTestId("perm-octal");
  const text = page.getByTestId("perm-text");
  await expect(octal).toHaveValue("0640");
  await expect(text).toHaveValue("rw-r-----");
  expect(await text.evaluate((f) => f.scrollWidth <= f.clientWidth), "nine letters shown whole").toBe(true);
  await expect(page.getByTestId("perm-words-owner")).toHaveText("Read and write");
  await expect(page.getByTestId("perm-words-others")).toHaveText("No access");
  await page.getByRole("checkbox", { name: "Group write" }).check();
  await expect(octal).toHaveValue("0660");
  await expect(text).toHaveValue("rw-rw----");
  await expect(page.getByTestId("perm-words-group")).toHaveText("Read and write");
  await octal.fill("4751");
  await expect(text).toHaveValue("rwsr-x--x");
  await expect(page.getByRole("checkbox", { name: "Owner execute" })).toBeChecked();
  await expect(page.getByRole("checkbox", { name: "Others read" })).not.toBeChecked();
  await expect(page.getByTestId("perm-setuid")).toBeChecked();
  await text.fill("rwxr-x---");
  await expect(octal).toHaveValue("0750");
  await expect(page.getByTestId("perm-setuid")).not.toBeChecked();
  // A field that does not hold a mode is never applied, nor what the grid
  // showed while it was being typed ("07" is no mode 0007).
  for (const typed of ["0989", "07", ""]) {
    await octal.fill(typed);
    await expect(page.locator("#perm-octal-error")).toHaveText("Three or four octal digits (0 to 7), such as 0755.");
    await expect(octal).toHaveAttribute("aria-invalid", "true");
    await expect(text).toHaveValue("rwxr-x---");
    await page.getByTestId("props-apply").click();
    await expect(page.locator("#props-status")).toHaveText("Three or four octal digits (0 to 7), such as 0755.");
    expect(stat(dir + "/report.txt").mode).toBe("0640");
  }
  await octal.fill("0750");
  await expect(octal).not.toHaveAttribute("aria-invalid", "true");
  expect(stat(dir + "/report.txt").mode).toBe("0640"); // nothing written before Apply
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("1 changed");
  expect(stat(dir + "/report.txt").mode).toBe("0750");
  await expect(page.getByRole("row", { name: /report\.txt/ }).locator(".c-mode")).toHaveText("rwxr-x---0750");
});

test("several entries with mixed modes: kept bits stay as they were on disk", async ({ page }) => {
  const dir = folderFor("mixed");
  make(dir + "/a.txt", "file", 0o644, account(alice));
  make(dir + "/b.txt", "file", 0o600, account(alice));
  make(dir + "/c.txt", "file", 0o664, account(alice));
  await loginWithPassword(page, host, alice);
  await openProps(page, "/docs/mixed", ["a.txt", "b.txt", "c.txt"]);
  await expect(page.getByRole("heading", { name: "Properties of 3 entries" })).toBeVisible();
  const groupRead = page.getByRole("checkbox", { name: "Group read" });
  const groupWrite = page.getByRole("checkbox", { name: "Group write" });
  const ownerExec = page.getByRole("checkbox", { name: "Owner execute" });
  await expect(groupRead).toHaveJSProperty("indeterminate", true);
  await expect(groupWrite).toHaveJSProperty("indeterminate", true);
  await expect(page.getByRole("checkbox", { name: "Owner read" })).toBeChecked();
  await expect(page.getByTestId("perm-octal")).toHaveValue("Multiple");
  // Read whole, not cut to the four digits' width.
  for (const id of ["perm-octal", "perm-text"]) {
    expect(await page.getByTestId(id).evaluate((f) => f.scrollWidth <= f.clientWidth), id).toBe(true);
  }
  // Mixed goes to set, clear, and back to mixed (keep).
  await groupWrite.click();
  await expect(groupWrite).toBeChecked();
  await groupWrite.click();
  await expect(groupWrite).not.toBeChecked();
  await groupWrite.click();
  await expect(groupWrite).toHaveJSProperty("indeterminate", true);
  // Special bits are set one entry at a time, and the field says so.
  await page.getByTestId("perm-octal").fill("4755");
  await expect(page.locator("#perm-octal-error")).toHaveText("The special bits can be changed one entry at a time.");
  await ownerExec.click();
  await expect(ownerExec).toBeChecked();
  await page.getByRole("checkbox", { name: "Others read" }).click(); // a.txt has it, the others not: set for all
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("3 changed");
  // Named by what it set: bits kept as each entry had them are no one mode.
  await expect(page.getByTestId("job").first().locator("strong")).toHaveText("Permissions on 3 entries");
  expect(stat(dir + "/a.txt").mode).toBe("0744");
  expect(stat(dir + "/b.txt").mode).toBe("0704");
  expect(stat(dir + "/c.txt").mode).toBe("0764");
  // The folder is listed again with what the change made.
  await expect(page.getByRole("row", { name: /a\.txt/ }).locator(".c-mode")).toHaveText("rwxr--r--0744");
});

test("an administrator changes owner and group through the pickers; the new owner's own group is offered", async ({ page }) => {
  const dir = folderFor("owners");
  make(dir + "/plan.txt", "file", 0o644, account(bob));
  await loginWithPassword(page, host, admin);
  await openProps(page, "/docs/owners", ["plan.txt"]);
  const owner = page.getByTestId("owner-picker");
  await owner.fill("alice");
  const a = account(alice);
  await page.getByRole("option", { name: `Alice Liddell: ${alice} (${a.uid})` }).click();
  await expect(owner).toHaveValue(`Alice Liddell: ${alice} (${a.uid})`);
  const suggestion = page.getByTestId("use-own-group");
  const ownGroup = execGroupName(a.gid);
  await expect(suggestion).toHaveText(`Use ${alice}'s own group ${ownGroup}`);
  await suggestion.click();
  await expect(page.getByTestId("group-picker")).toHaveValue(`${ownGroup} (${a.gid})`);
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("1 changed");
  expect(stat(dir + "/plan.txt")).toEqual({ mode: "0644", uid: a.uid, gid: a.gid });

  // The group alone, by keyboard in the picker.
  await page.getByTestId("job-dismiss").click();
  await openProps(page, "/docs/owners", ["plan.txt"]);
  const group = page.getByTestId("group-picker");
  await group.fill("tarn_t_sta");
  await expect(page.getByRole("option", { name: `tarn_t_staff (${groupId("tarn_t_staff")})` })).toBeVisible();
  await group.press("ArrowDown");
  await group.press("Enter");
  await expect(group).toHaveValue(`tarn_t_staff (${groupId("tarn_t_staff")})`);
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("1 changed");
  expect(stat(dir + "/plan.txt")).toEqual({ mode: "0644", uid: a.uid, gid: groupId("tarn_t_staff") });

  // A name typed and not chosen: other text blocks Apply where it stands
  // (it was put back unseen and the change went ahead without it); an
  // exact name is taken when the field is left.
  await page.getByTestId("job-dismiss").click();
  await openProps(page, "/docs/owners", ["plan.txt"]);
  await owner.fill("no-such-account");
  await page.getByTestId("props-apply").click();
  const notChosen = "Choose a name from the list, or empty the field to keep the one shown.";
  await expect(page.locator("#props-status")).toHaveText(notChosen);
  await expect(owner).toHaveValue("no-such-account");
  await expect(owner).toHaveAttribute("aria-invalid", "true");
  expect(stat(dir + "/plan.txt").uid).toBe(a.uid);
  const b = account(bob);
  // Left at once, before its list has answered: looked up then, and no
  // list opens under a field that has lost the focus.
  await owner.fill(bob);
  await owner.press("Tab");
  await expect(owner).toHaveValue(new RegExp(`${bob} \\(${b.uid}\\)$`));
  await expect(owner).not.toHaveAttribute("aria-invalid", "true");
  await expect(owner).toHaveAttribute("aria-expanded", "false");
  await expect(page.locator("#props-status")).toHaveText("");
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("1 changed");
  expect(stat(dir + "/plan.txt").uid).toBe(b.uid);
});

test("one entry: what Apply will change is said beside it, only what changes, and it is what the disk gets", async ({ page }) => {
  const dir = folderFor("will");
  make(dir + "/memo.txt", "file", 0o644, account(bob));
  make(dir + "/other.txt", "file", 0o644, account(bob));
  await loginWithPassword(page, host, admin);
  await openProps(page, "/docs/will", ["memo.txt"]);
  const will = page.getByTestId("props-will");
  await expect(will).toBeHidden();
  const groupWrite = page.getByRole("checkbox", { name: "Group write" });
  await groupWrite.check();
  await expect(will).toHaveText("Apply changes permissions rw-r--r-- → rw-rw-r--.");
  await expect(page.getByTestId("props-apply")).toHaveAccessibleDescription("Apply changes permissions rw-r--r-- → rw-rw-r--.");
  await groupWrite.uncheck();
  await expect(will).toBeHidden();
  const octal = page.getByTestId("perm-octal");
  await octal.fill("0640");
  await expect(will).toHaveText("Apply changes permissions rw-r--r-- → rw-r-----.");
  await octal.fill("06");
  await expect(will).toBeHidden();
  await octal.fill("0644");
  await expect(will).toBeHidden();
  const owner = page.getByTestId("owner-picker");
  await owner.fill(alice);
  await page.getByRole("option", { name: new RegExp(`${alice} \\(${account(alice).uid}\\)`) }).click();
  await expect(will).toHaveText(`Apply changes owner ${bob} → ${alice}.`);
  await octal.fill("0600");
  await expect(will).toHaveText(`Apply changes permissions rw-r--r-- → rw------- and owner ${bob} → ${alice}.`);
  await page.getByTestId("props-apply").click();
  expect(await waitForJob(page)).toBe("1 changed");
  expect(stat(dir + "/memo.txt")).toEqual({ mode: "0600", uid: account(alice).uid, gid: account(bob).gid });

  // Several entries: the nine-part change is for each to say; nothing here.
  await page.getByTestId("job-dismiss").click();
  await openProps(page, "/docs/will", ["memo.txt", "other.txt"]);
  await page.getByRole("checkbox", { name: "Others write" }).click();
  await expect(page.getByTestId("perm-octal")).toHaveValue("Multiple");
  await expect(will).toBeHidden();
});

function execGroupName(gid: number): string {
  return require("node:child_process").execFileSync("getent", ["group", String(gid)]).toString().split(":")[0];
}

test("anyone else sees owner and group read-only with the reason, and may not change another's modes nor those of an entry it cannot look up", async ({ page }) => {
  const dir = folderFor("others");
  make(dir + "/mine.txt", "file", 0o644, account(alice));
  make(dir + "/bobs.txt", "file", 0o644, account(bob));
  // alice may read the names here but not look the entries up.
  make(dir + "/names-only", "folder", 0o704, account(bob));
  make(dir + "/names-only/secret.txt", "file", 0o644, account(bob));
  await loginWithPassword(page, host, alice);
  await openProps(page, "/docs/others", ["mine.txt"]);
  await expect(page.getByTestId("owner-picker")).toHaveAttribute("readonly", "");
  await expect(page.getByTestId("group-picker")).toHaveAttribute("readonly", "");
  await expect(page.locator("#owner-why")).toHaveText("Only administrators can change the owner and the group.");
  await expect(page.getByRole("checkbox", { name: "Group write" })).toBeEnabled();
  await page.getByTestId("props-close").click();
  await expect(page).not.toHaveURL(/props=/);
  await openProps(page, "/docs/others", ["bobs.txt"]);
  await expect(page.locator("#perm-why")).toHaveText(`Only the owner (${bob}) or an administrator can change these permissions.`);
  await expect(page.getByRole("checkbox", { name: "Group write" })).toBeDisabled();
  expect(stat(dir + "/bobs.txt").mode).toBe("0644");
  await page.getByTestId("props-close").click();
  await openProps(page, "/docs/others/names-only", ["secret.txt"]);
  await expect(page.locator("#perm-why")).toHaveText(
    /^The permissions of secret\.txt could not be read \(.+\), so they cannot be changed here\.$/,
  );
  await expect(page.getByRole("checkbox", { name: "Owner read" })).toBeDisabled();
  await expect(page.getByTestId("perm-octal")).toHaveAttribute("readonly", "");
});

test("shares with an ACL or read-only say so, and a refused change reads as words", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await openProps(page, "/managed", ["m.txt"]);
  await expect(page.getByTestId("props-notice")).toHaveText(
    "This share is managed by access control lists: modes cannot be changed here (the service refuses with error 447); its access control lists can, below.",
  );
  // The mode grid, which the service refuses there, gives way to the ACL editor.
  await expect(page.getByRole("checkbox", { name: "Owner read" })).toBeHidden();
  await expect(page.getByTestId("acl-editor")).toBeVisible();
  await page.getByTestId("props-close").click();
  await openProps(page, "/frozen", ["f.txt"]);
  await expect(page.getByTestId("props-notice")).toHaveText("This share is read-only: nothing in it can be changed.");
  await expect(page.getByTestId("props-apply")).toBeDisabled();
  expect(stat(host.sharePath("frozen") + "/f.txt").mode).toBe("0644");
});

test("keyboard only: open the dialog, change a bit, apply, close", async ({ page }) => {
  const dir = folderFor("keys");
  make(dir + "/k.txt", "file", 0o600, account(alice));
  await loginWithPassword(page, host, alice);
  await page.goto(folderAddress(host, "/docs/keys"));
  await expect(page.getByRole("row", { name: /k\.txt/ })).toBeVisible();
  await page.locator("#files").focus();
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter"); // a file: its Properties
  await expect(page.getByTestId("properties")).toBeVisible();
  const groupRead = page.getByRole("checkbox", { name: "Group read" });
  for (let i = 0; i < 30 && !(await groupRead.evaluate((e) => e === document.activeElement)); i++) {
    await page.keyboard.press("Tab");
  }
  await expect(groupRead).toBeFocused();
  const outline = await groupRead.evaluate((e) => getComputedStyle(e).outlineStyle);
  expect(outline).not.toBe("none"); // the focus is visible
  await page.keyboard.press("Space");
  await expect(page.getByTestId("perm-octal")).toHaveValue("0640");
  const apply = page.getByTestId("props-apply");
  for (let i = 0; i < 30 && !(await apply.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  // The dialog gives way to the panel, where the focus follows the change.
  await expect(page.getByTestId("properties")).toBeHidden();
  expect(await waitForJob(page)).toBe("1 changed");
  await expect(page.getByTestId("job-dismiss")).toBeFocused();
  // Dismissed, the focus goes back to the list, not to the page.
  await page.keyboard.press("Enter");
  await expect(page.locator("#files")).toBeFocused();
  expect(stat(dir + "/k.txt").mode).toBe("0640");
  await expect(page).not.toHaveURL(/props=/);
  // The folder is listed again after the change: until its rows are back,
  // the list has nothing to open.
  await expect(page.getByRole("row", { name: /k\.txt/ }).locator(".c-mode")).toHaveText("rw-r-----0640");
  // Escape closes a dialog opened again, and the address follows.
  await page.locator("#files").focus();
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("properties")).toBeVisible();
  await expect(page).toHaveURL(/props=k\.txt/);
  await page.keyboard.press("Escape");
  await expect(page.getByTestId("properties")).toBeHidden();
  await expect(page).not.toHaveURL(/props=/);
});
