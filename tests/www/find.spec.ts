// Finding things in a folder: the filter field (answered by the host, asked
// once typing pauses), type-ahead in the list, the path bar beside the
// breadcrumbs, and the owner and group on a row's second line at 390 pixels.
import * as fs from "node:fs";
import { Page } from "@playwright/test";
import { account, alice, expect, folderAddress, Host, isRoot, loginWithPassword, make, rowNames, setPasswords, skipUnlessReady, test } from "./host";

let host: Host;
const names = ["alpha.txt", "beta.txt", "Gamma.txt", "delta.txt", "Report-1.txt", "report-2.txt", "yearly-REPORT.pdf"];
// More entries than the page reads at first (500), the one to find last.
const MANY = 1200;

test.beforeAll(async () => {
  if (!isRoot()) return;
  setPasswords();
  host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice" } });
  const a = account(alice);
  const find = host.sharePath("docs") + "/Find";
  make(find + "/sub", "folder", 0o750, a);
  for (const n of names) make(find + "/" + n, "file", 0o640, a, "x");
  const many = host.sharePath("docs") + "/Many";
  make(many, "folder", 0o755, a);
  for (let i = 0; i < MANY; i++) fs.writeFileSync(many + "/f" + String(i).padStart(4, "0"), "");
  fs.writeFileSync(many + "/zeta.txt", "");
  await host.start();
});
test.afterAll(async () => {
  await host?.stop();
  host?.cleanUp();
});
test.beforeEach(() => skipUnlessReady());

// The filter of every folder request the page sends ("" for none).
function folderFilters(page: Page): string[] {
  const seen: string[] = [];
  page.on("request", (r) => {
    const body = new URLSearchParams(r.postData() ?? "");
    if (body.get("method") === "folder") seen.push(body.get("filter") ?? "");
  });
  return seen;
}

test("the filter field narrows the folder once typing pauses, shows the matching count, and clears", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await page.goto(folderAddress(host, "/docs/Find"));
  await expect(page.getByTestId("folder-count")).toHaveText("8 entries");
  const filters = folderFilters(page);
  const field = page.getByTestId("folder-filter");
  // Typed faster than the pause: one request, for the whole text.
  await field.pressSequentially("rEp", { delay: 40 });
  await expect(page.getByTestId("folder-count")).toHaveText("3 entries of 8 match");
  await expect.poll(() => rowNames(page)).toEqual(["Report-1.txt", "report-2.txt", "yearly-REPORT.pdf"]);
  expect(filters).toEqual(["rEp"]);
  await expect(page).toHaveURL(/#\/docs\/Find\?filter=rEp$/);
  // The address keeps it across a reload.
  await page.reload();
  await expect(page.getByTestId("folder-count")).toHaveText("3 entries of 8 match");
  await expect(field).toHaveValue("rEp");

  await field.fill("report-1");
  await expect(page.getByTestId("folder-count")).toHaveText("1 entry of 8 matches");
  await field.fill("nothing");
  await expect(page.locator("#folder-note")).toHaveText("No entry here has “nothing” in its name.");
  await expect(page.locator("#rows-viewport .row")).toHaveCount(0);

  // Escape clears it at once: every entry again, and no filter in the address.
  await field.press("Escape");
  await expect(field).toHaveValue("");
  await expect(page.getByTestId("folder-count")).toHaveText("8 entries");
  await expect.poll(() => rowNames(page)).toHaveLength(8);
  await expect(page.locator("#folder-note")).toHaveText("");
  await expect(page).toHaveURL(/#\/docs\/Find$/);

  // Select all takes the matching rows; a folder opened starts without the filter.
  await field.fill("a");
  await expect(page.getByTestId("folder-count")).toHaveText("5 entries of 8 match");
  await page.getByTestId("select-all").click();
  await expect(page.locator("#selection-count")).toHaveText("5 selected");
  await field.fill("su");
  await expect.poll(() => rowNames(page)).toEqual(["sub"]);
  await page.getByRole("row", { name: /sub/ }).dblclick();
  await expect(page).toHaveURL(/#\/docs\/Find\/sub$/);
  await expect(field).toHaveValue("");
  await expect(page.locator("#folder-note")).toHaveText("This folder is empty.");
});

test("type-ahead moves to the first name that starts with what was typed, reading pages not yet read", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await page.goto(folderAddress(host, "/docs/Find"));
  await expect(page.getByTestId("folder-count")).toHaveText("8 entries");
  const cursorName = () => page.locator("#rows-viewport .row.cursor").getAttribute("data-name");
  await page.getByTestId("files").focus();
  await page.keyboard.type("GA");
  await expect.poll(cursorName).toBe("Gamma.txt");
  await expect(page.locator("#selection-count")).toHaveText("1 selected");
  // After a pause, the same letter again goes on to the next such name.
  await page.waitForTimeout(1100);
  await page.keyboard.type("r");
  await expect.poll(cursorName).toBe("Report-1.txt");
  await page.waitForTimeout(1100);
  await page.keyboard.type("r");
  await expect.poll(cursorName).toBe("report-2.txt");
  // A prefix no name has ("rq") leaves the cursor where it is.
  await page.keyboard.type("q");
  await page.waitForTimeout(300);
  expect(await cursorName()).toBe("report-2.txt");
  await expect(page.locator("#selection-count")).toHaveText("1 selected");

  // Past the first page the view has read: found and scrolled to.
  await page.goto(folderAddress(host, "/docs/Many"));
  await expect(page.getByTestId("folder-count")).toHaveText(`${(MANY + 1).toLocaleString("en")} entries`);
  await page.getByTestId("files").focus();
  // What was typed in the folder before (a moment ago) is no part of it.
  await page.keyboard.type("ze");
  await expect.poll(cursorName).toBe("zeta.txt");
  await expect(page.locator(`#rows-viewport .row[data-name="zeta.txt"]`)).toBeInViewport();
});

test("the path bar goes to a typed folder, says when there is none, and works from the keyboard", async ({ page }) => {
  await loginWithPassword(page, host, alice);
  await page.goto(folderAddress(host, "/docs/Find"));
  const bar = page.getByTestId("path-input");
  await expect(bar).toHaveValue("/docs/Find");
  // Ctrl+L from the list; the typed form need not start or end with "/".
  await page.getByTestId("files").focus();
  await page.keyboard.press("Control+l");
  await expect(bar).toBeFocused();
  await page.keyboard.type("docs/Find/sub/");
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(/#\/docs\/Find\/sub$/);
  await expect(bar).toHaveValue("/docs/Find/sub");
  await expect(page.locator("#folder-note")).toHaveText("This folder is empty.");
  await expect(page.getByRole("navigation", { name: "Location" }).getByRole("link", { name: "sub" })).toHaveAttribute("aria-current", "page");

  // ".." goes up; the Go button takes it as Enter does.
  await bar.fill("/docs/Find/sub/..");
  await page.getByTestId("path-go").click();
  await expect(page).toHaveURL(/#\/docs\/Find$/);
  await expect(page.getByTestId("folder-count")).toHaveText("8 entries");

  // A path that is not there: the reason, in place of the listing.
  await bar.fill("/docs/Find/nowhere");
  await bar.press("Enter");
  await expect(page.locator("#folder-note")).toHaveText("No such file, folder or share.");
  await expect(page.locator("#rows-viewport .row")).toHaveCount(0);
  await expect(page.getByTestId("folder-count")).toHaveText("");

  // Escape puts back the folder shown and returns to the list.
  await page.goto(folderAddress(host, "/docs/Find"));
  await expect(page.getByTestId("folder-count")).toHaveText("8 entries");
  await bar.fill("/docs/elsewhere");
  await bar.press("Escape");
  await expect(bar).toHaveValue("/docs/Find");
  await expect(page.getByTestId("files")).toBeFocused();
  await expect(page).toHaveURL(/#\/docs\/Find$/);
  // "/" is the list of shares.
  await bar.fill("/");
  await bar.press("Enter");
  await expect(page.getByTestId("shares")).toBeVisible();
});

test.describe("at 390 pixels", () => {
  test.use({ viewport: { width: 390, height: 844 } });

  test("the owner and group are on the row's second line", async ({ page }) => {
    await loginWithPassword(page, host, alice);
    await page.goto(folderAddress(host, "/docs/Find"));
    const row = page.locator(`#rows-viewport .row[data-name="beta.txt"]`);
    const owner = row.locator(".c-owner");
    const group = row.locator(".c-group");
    await expect(owner).toBeVisible();
    await expect(owner).toHaveText(alice);
    await expect(group).toBeVisible();
    await expect(row.locator(".c-mtime")).toBeHidden();
    const box = async (l: typeof row) => (await l.boundingBox())!;
    const [r, name, o, g, mode] = await Promise.all([row, row.locator(".c-name"), owner, group, row.locator(".c-mode")].map(box));
    // Under the name, beside each other, inside the row; and the rows do not overlap.
    expect(o.y).toBeGreaterThanOrEqual(name.y + name.height - 1);
    expect(Math.abs(o.y - g.y)).toBeLessThan(2);
    expect(o.x).toBeLessThan(g.x);
    expect(o.y + o.height).toBeLessThanOrEqual(r.y + r.height + 1);
    expect(Math.abs(mode.y - name.y)).toBeLessThan(4);
    const next = await box(page.locator(`#rows-viewport .row[data-name="delta.txt"]`));
    expect(next.y).toBeGreaterThanOrEqual(r.y + r.height - 1);
  });
});
