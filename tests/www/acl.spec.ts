// The access control list editor against the disk: a named user added to a
// folder and read back with getfacl, the defaults for new entries copied
// and inherited by a file made on disk, the same given to a folder's tree
// (previewed, X for files) and undone from the panel, the mask greying a right with the
// reason in words, the mode grid's warning on an extended ACL, "Check
// access for…", a keyboard-only pass, and the accessibility scan of the
// editor in light, dark and phone layouts.
import { execFileSync } from "node:child_process";
import * as fs from "node:fs";
import AxeBuilder from "@axe-core/playwright";
import { Page } from "@playwright/test";
import {
  account, admin, alice, bob, expect, folderAddress, Host, isRoot, loginWithPassword, make, password, scan, setPasswords, shotDir, skipUnlessReady, test,
} from "./host";

let host: Host;

test.beforeAll(async () => {
  if (!isRoot()) return;
  setPasswords();
  host = new Host({
    mode: "system",
    shares: {
      docs: "rw = tarn_t_alice, @tarn_t_admins",
      managed: "rw = tarn_t_alice, @tarn_t_admins\nacl = yes",
    },
  });
  await host.start();
});
test.afterAll(async () => {
  await host?.stop();
  host?.cleanUp();
});
test.beforeEach(() => skipUnlessReady());

function getfacl(p: string, ...flags: string[]): string {
  return execFileSync("getfacl", ["-p", "--omit-header", ...flags, p]).toString();
}

async function openProps(page: Page, folder: string, name: string): Promise<void> {
  await page.goto(folderAddress(host, folder));
  await page.getByRole("row", { name: new RegExp(name.replace(".", "\\.")) }).click();
  await page.getByTestId("open-properties").click();
  await expect(page.getByTestId("properties")).toBeVisible();
  await expect(page.getByTestId("acl-status")).not.toHaveText("Loading…");
}

// Types a name into a picker and takes the first match.
async function pick(page: Page, testid: string, name: string): Promise<void> {
  const field = page.getByTestId(testid);
  await field.fill(name);
  await expect(page.getByRole("option", { name: new RegExp(name) }).first()).toBeVisible();
  await field.press("Enter");
}

test("on an ACL share: a named user gets read and write, and new files inside inherit it", async ({ page }) => {
  const dir = host.sharePath("managed") + "/team";
  make(dir, "folder", 0o750, account(alice));
  await loginWithPassword(page, host, admin);
  await openProps(page, "/managed", "team");
  // The editor is the Permissions part: no mode grid, no closed part.
  await expect(page.getByTestId("perm-grid")).toBeHidden();
  await expect(page.getByTestId("acl-details")).toBeHidden();
  await expect(page.getByTestId("acl-editor")).toBeVisible();
  await expect(page.getByTestId("acl-default-none")).toBeVisible();
  await pick(page, "acl-access-add-user", bob);
  // A folder's new entry starts with read and open; write is added.
  await expect(page.getByTestId(`acl-access-user:${bob}-read`)).toBeFocused();
  await page.getByTestId(`acl-access-user:${bob}-write`).check();
  await expect(page.getByTestId(`acl-access-user:${bob}-effective`)).toHaveText("List, open, create and delete files");
  await page.getByTestId("acl-default-copy").click();
  await expect(page.getByTestId(`acl-default-user:${bob}-write`)).toBeChecked();
  await page.getByTestId("acl-apply").click();
  await expect(page.getByTestId("acl-apply-status")).toHaveText("Access control list applied.");
  const access = getfacl(dir);
  expect(access).toContain(`user:${bob}:rwx`);
  expect(access).toContain("mask::rwx");
  expect(access).toContain(`default:user:${bob}:rwx`);
  // The listing marks the folder, read again after the change.
  await expect(page.getByRole("row", { name: /team/ }).getByTestId("acl-mark")).toBeVisible();
  // Made on disk by another program, a file inside inherits the defaults
  // (its create mode, 0666, leaves the mask at rw-).
  fs.writeFileSync(dir + "/new.txt", "n", { mode: 0o666 });
  expect(getfacl(dir + "/new.txt")).toMatch(new RegExp(`user:${bob}:rwx\\s+#effective:rw-`));
  // What bob may do, in words.
  await pick(page, "acl-check-user", bob);
  await expect(page.getByTestId("acl-check-may")).toHaveText(`${bob}: List, open, create and delete files.`);
  await expect(page.getByTestId("acl-check-why")).toHaveText("Decided by their own named entry, which gives rwx.");
  // A group: what its members get through the group's entries (the owning
  // group has r-x here).
  await pick(page, "acl-check-group", alice);
  await expect(page.getByTestId("acl-check-may")).toHaveText(`Members of ${alice}, through the group's entries: List and open files.`);
});

test("a named user given read and write on a folder and its tree, previewed, then undone from the panel", async ({ page }) => {
  const dir = host.sharePath("docs") + "/tree";
  make(dir, "folder", 0o755, account(alice));
  make(dir + "/sub", "folder", 0o755, account(alice));
  make(dir + "/sub/a.txt", "file", 0o640, account(alice), "a");
  make(dir + "/run.sh", "file", 0o750, account(alice), "#!/bin/sh\n");
  const before = ["", "/sub", "/sub/a.txt", "/run.sh"].map((rel) => getfacl(dir + rel));
  await loginWithPassword(page, host, admin);
  await openProps(page, "/docs", "tree");
  await page.getByTestId("acl-details").locator("summary").click();
  await pick(page, "acl-access-add-user", bob);
  await page.getByTestId(`acl-access-user:${bob}-write`).check();
  await page.getByTestId("acl-recur-open").click();
  await expect(page.getByTestId("acl-recur-preview")).toHaveText("4 entries will change (2 files, 2 folders).");
  // The preview wrote nothing.
  expect(getfacl(dir + "/sub/a.txt")).toBe(before[2]);
  await page.getByTestId("acl-recur-confirm").click();
  await expect(page.getByTestId("properties")).toBeHidden();
  const job = page.getByTestId("job").first();
  await expect(job.locator("strong")).toHaveText("Access control list of tree and everything inside");
  await expect(job.getByTestId("job-summary")).toHaveText("4 changed", { timeout: 30_000 });
  // Execute as X: folders and the script get it, the plain file does not.
  expect(getfacl(dir)).toContain(`user:${bob}:rwx`);
  expect(getfacl(dir + "/sub")).toContain(`user:${bob}:rwx`);
  expect(getfacl(dir + "/run.sh")).toContain(`user:${bob}:rwx`);
  expect(getfacl(dir + "/sub/a.txt")).toContain(`user:${bob}:rw-`);
  await job.getByTestId("job-undo").click();
  const undo = page.getByTestId("job").first();
  await expect(undo.locator("strong")).toHaveText("Undo of Access control list of tree and everything inside");
  await expect(undo.getByTestId("job-summary")).toHaveText("4 restored · 0 left as changed since · 0 failed", { timeout: 30_000 });
  expect(["", "/sub", "/sub/a.txt", "/run.sh"].map((rel) => getfacl(dir + rel))).toEqual(before);
});

test("the mask greys a right and says why; the mode grid warns before a mode change", async ({ page }) => {
  const dir = host.sharePath("docs") + "/masked";
  make(dir, "folder", 0o755, account(alice));
  make(dir + "/plan.txt", "file", 0o640, account(alice), "plan");
  execFileSync("setfacl", ["-m", `u:${bob}:rw`, dir + "/plan.txt"]);
  await loginWithPassword(page, host, alice);
  await openProps(page, "/docs/masked", "plan.txt");
  // Elsewhere the editor is a part of its own, closed until opened.
  const details = page.getByTestId("acl-details");
  await expect(details).not.toHaveAttribute("open", "");
  await expect(page.getByTestId("acl-editor")).toBeHidden();
  await details.locator("summary").click();
  const effective = page.getByTestId(`acl-access-user:${bob}-effective`);
  await expect(effective).toHaveText("Read and write");
  await page.getByTestId("acl-access-mask-write").uncheck();
  await expect(effective).toHaveClass(/masked/);
  await expect(effective).toHaveText("Read-onlyThe mask takes away write.");
  await page.getByTestId("acl-apply").click();
  await expect(page.getByTestId("acl-apply-status")).toHaveText("Access control list applied.");
  expect(getfacl(dir + "/plan.txt")).toMatch(new RegExp(`user:${bob}:rw-\\s+#effective:r--[\\s\\S]*mask::r--`));
  // A mode change on an extended ACL: said before Apply, with the way out.
  await page.getByRole("checkbox", { name: "Group write" }).check();
  await page.getByRole("checkbox", { name: "Group write" }).uncheck();
  await page.getByRole("checkbox", { name: "Group read" }).uncheck();
  const note = page.getByTestId("perm-acl-note");
  await expect(note).toContainText("a mode change makes the group bits its mask (---)");
  await expect(note).toContainText(`User ${bob} then loses read and write.`);
  await page.getByTestId("perm-acl-instead").click();
  await expect(page.getByTestId("acl-status")).toHaveText(/has its mode only/);
  expect(getfacl(dir + "/plan.txt")).not.toContain(`user:${bob}`);
});

// The team preset on a folder, as the page lists it and getfacl prints it.
const teamEntries = ["user::rwx", "group::rwx", "other::---", "default:user::rwx", "default:group::rwx", "default:other::---"];

test("presets show the entries they write before Apply", async ({ page }) => {
  const dir = host.sharePath("managed") + "/preset";
  make(dir, "folder", 0o755, account(alice));
  await loginWithPassword(page, host, admin);
  await openProps(page, "/managed", "preset");
  await page.getByTestId("acl-preset").selectOption("team");
  await expect(page.getByTestId("acl-preset-entries").locator("li")).toHaveText(teamEntries);
  await page.getByTestId("acl-apply").click();
  await expect(page.getByTestId("acl-apply-status")).toHaveText("Access control list applied.");
  expect(getfacl(dir).split("\n").filter((l) => l)).toEqual(teamEntries);
});

test("keyboard only: add a user with write and apply", async ({ page }) => {
  const file = host.sharePath("managed") + "/kbd/keys.txt";
  make(file, "file", 0o600, account(alice), "k");
  await loginWithPassword(page, host, admin);
  await page.goto(folderAddress(host, "/managed/kbd"));
  await expect(page.getByRole("row", { name: /keys\.txt/ })).toBeVisible();
  await page.locator("#files").focus();
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("acl-editor")).toBeVisible();
  const adder = page.getByTestId("acl-access-add-user");
  for (let i = 0; i < 40 && !(await adder.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press("Tab");
  await expect(adder).toBeFocused();
  await page.keyboard.type(bob);
  await expect(page.getByRole("option", { name: new RegExp(bob) }).first()).toBeVisible();
  await page.keyboard.press("Enter");
  await expect(page.getByTestId(`acl-access-user:${bob}-read`)).toBeFocused();
  await page.keyboard.press("Tab");
  await expect(page.getByTestId(`acl-access-user:${bob}-write`)).toBeFocused();
  await page.keyboard.press("Space");
  const apply = page.getByTestId("acl-apply");
  for (let i = 0; i < 40 && !(await apply.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("acl-apply-status")).toHaveText("Access control list applied.");
  expect(getfacl(file)).toContain(`user:${bob}:rw-`);
});

test("an owner who is no administrator adds a user by name", async ({ page }) => {
  const file = host.sharePath("managed") + "/own.txt";
  make(file, "file", 0o640, account(alice), "o");
  await loginWithPassword(page, host, alice);
  await openProps(page, "/managed", "own.txt");
  // Accounts are listed to administrators only: no picker here.
  await expect(page.getByTestId("acl-access-add-user")).toBeHidden();
  await page.getByTestId("acl-access-user-name").fill(bob);
  await page.getByTestId("acl-access-user-name").press("Enter");
  await page.getByTestId(`acl-access-user:${bob}-write`).check();
  await page.getByTestId("acl-apply").click();
  await expect(page.getByTestId("acl-apply-status")).toHaveText("Access control list applied.");
  expect(getfacl(file)).toContain(`user:${bob}:rw-`);
  // What they may do themself is answered at once.
  await expect(page.getByTestId("acl-check-may")).toHaveText(`${alice}: Read and write.`);
});

test.describe("in Arabic", () => {
  test.use({ locale: "ar-EG" });

  test("the editor is mirrored, in Arabic, and passes the scan", async ({ page }) => {
    const dir = host.sharePath("managed") + "/rtl";
    make(dir, "folder", 0o770, account(alice));
    execFileSync("setfacl", ["-m", `u:${bob}:rwx,m::rx`, dir]);
    await page.goto(host.url + "/");
    await page.locator("#account").fill(admin);
    await page.locator("#passwd").fill(password);
    await page.getByTestId("login-submit").click();
    await expect(page.locator("#shares-view")).toBeVisible();
    await openProps(page, "/managed", "rtl");
    const effective = page.getByTestId(`acl-access-user:${bob}-effective`);
    await expect(effective).toContainText("يسلب القناع");
    // Right to left: the rights column stands left of the boxes.
    const box = await page.getByTestId(`acl-access-user:${bob}-read`).boundingBox();
    const words = await effective.boundingBox();
    expect(words!.x + words!.width).toBeLessThan(box!.x);
    await scan(page, "ar ACL editor");
  });
});

const layouts = [
  { name: "light", width: 1280, height: 800, theme: "light" },
  { name: "dark", width: 1280, height: 800, theme: "dark" },
  { name: "phone", width: 390, height: 844, theme: "light" },
];

for (const layout of layouts) {
  test(`the editor in the ${layout.name} layout passes the scan`, async ({ page }) => {
    const dir = host.sharePath("managed") + "/scan-" + layout.name;
    make(dir, "folder", 0o770, account(alice));
    execFileSync("setfacl", ["-m", `u:${bob}:rx,d:u:${bob}:rx,m::r`, dir]);
    await page.setViewportSize({ width: layout.width, height: layout.height });
    await loginWithPassword(page, host, admin);
    await page.getByTestId("theme").selectOption(layout.theme);
    await openProps(page, "/managed", "scan-" + layout.name);
    await expect(page.getByTestId(`acl-access-user:${bob}-effective`)).toHaveClass(/masked/);
    fs.mkdirSync(shotDir, { recursive: true });
    await page.getByTestId("acl-editor").screenshot({ path: `${shotDir}/acl-editor-${layout.name}.png` });
    await page.getByTestId("acl-preset").selectOption("othersRead");
    const results = await new AxeBuilder({ page }).include("#properties").analyze();
    const bad = results.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    expect(bad).toEqual([]);
  });
}
