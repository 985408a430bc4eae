// Accessibility scans (axe-core) of every view with no serious or critical
// violation, and screenshots of the folder view and the dialog in light,
// dark, 800-by-600 and 390-pixel-wide layouts, written to
// build/page-screenshots/.
import {
  account, alice, expect, folderAddress, Host, loginWithPassword, make, oneHostForAllTests, scan, shotDir, test,
} from "./host";

let host: Host;

oneHostForAllTests(() => {
  host = new Host({ mode: "system", shares: { docs: "rw = tarn_t_alice", media: "ro = tarn_t_alice" } });
  const a = account(alice);
  const base = host.sharePath("docs") + "/Reports";
  make(base + "/2024", "folder", 0o2775, a);
  make(base + "/summary.pdf", "file", 0o640, a, "x".repeat(48_000));
  make(base + "/notes.txt", "file", 0o644, a, "notes");
  make(base + "/run.sh", "file", 0o755, a, "#!/bin/sh\n");
  return host;
});

const layouts = [
  { name: "light", width: 1280, height: 800, theme: "light" },
  { name: "dark", width: 1280, height: 800, theme: "dark" },
  { name: "medium", width: 800, height: 600, theme: "light" },
  { name: "phone", width: 390, height: 844, theme: "light" },
];

for (const layout of layouts) {
  test(`views in the ${layout.name} layout pass the scan and are photographed`, async ({ page }) => {
    await page.setViewportSize({ width: layout.width, height: layout.height });
    await page.goto(host.url + "/");
    await expect(page.getByLabel("Account")).toBeVisible();
    await page.getByTestId("theme").selectOption(layout.theme);
    await scan(page, "login");
    await loginWithPassword(page, host, alice);
    await scan(page, "shares");
    await page.goto(folderAddress(host, "/docs/Reports"));
    await expect(page.getByRole("row", { name: /summary\.pdf/ })).toBeVisible();
    await page.getByRole("row", { name: /notes\.txt/ }).click();
    await scan(page, "folder");
    await page.screenshot({ path: `${shotDir}/folder-${layout.name}.png` });
    await page.getByTestId("open-properties").click();
    await expect(page.getByTestId("fact-acl-owner")).not.toHaveText("Loading…");
    await expect(page.getByTestId("fact-disk")).not.toHaveText("Loading…");
    await scan(page, "dialog");
    // Apply is in sight without scrolling the dialog, on a phone too.
    await expect(page.getByTestId("props-apply")).toBeInViewport();
    await page.screenshot({ path: `${shotDir}/dialog-${layout.name}.png`, fullPage: layout.name === "phone" });
    // The theme chosen is kept; the page follows it.
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    expect(scheme).toBe(layout.theme);
  });
}
