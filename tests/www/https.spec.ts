// The page over HTTPS: the host on loopback with tls = on and its own
// certificate, and a Chromium that trusts exactly that certificate's key
// (its SPKI hash, the one pinned exception Chromium takes on its command
// line) after the certificate's fingerprint was checked against what
// `tarn-webapi tls-fingerprint` prints. Logins in both modes, a folder, one
// change checked on disk, the job panel; the session cookie is Secure and
// every reply carries HSTS.
import { execFileSync } from "node:child_process";
import * as path from "node:path";
import { Browser, BrowserContext, chromium, Page } from "@playwright/test";
import {
  account, alice, buildDir, expect, folderAddress, Host, isRoot, make, password, setPasswords, skipUnlessReady, stat,
  test, watchPage,
} from "./host";

const openssl = (args: string[], input?: Buffer) => execFileSync("openssl", args, { input });

// "AB:CD:..." as `tarn-webapi tls-fingerprint` prints it, and the key's
// SPKI SHA-256 in base64 as Chromium takes it.
function certificateHashes(pem: string): { fingerprint: string; spki: string } {
  const fingerprint = openssl(["x509", "-in", pem, "-noout", "-fingerprint", "-sha256"]).toString().trim().split("=")[1];
  const publicKey = openssl(["x509", "-in", pem, "-noout", "-pubkey"]);
  const der = openssl(["pkey", "-pubin", "-outform", "DER"], publicKey);
  const spki = openssl(["dgst", "-sha256", "-binary"], der).toString("base64");
  return { fingerprint, spki };
}

// The 64 hex digits of a SHA-256 fingerprint in any of its printed forms
// ("sha-256 47235d...  FILE", "47:23:5D:...").
const normal = (f: string) => /\b[0-9a-f]{64}\b/.exec(f.replace(/:/g, "").toLowerCase())?.[0] ?? "none in " + f;

async function trustingBrowser(host: Host): Promise<Browser> {
  const printed = execFileSync(path.join(buildDir, "bin/tarn-webapi"), ["tls-fingerprint", "--config", host.configPath])
    .toString()
    .trim();
  const { fingerprint, spki } = certificateHashes(host.certificatePath);
  // The certificate the browser is told to trust is the one the host says it serves.
  expect(normal(printed)).toBe(normal(fingerprint));
  expect(normal(host.fingerprint)).toBe(normal(fingerprint));
  return chromium.launch({
    executablePath: process.env.TARN_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--ignore-certificate-errors-spki-list=" + spki],
  });
}

interface Session {
  host: Host;
  browser: Browser;
}

async function startHost(mode: "system" | "single-user"): Promise<Session> {
  const host = new Host({ mode, shares: { docs: "rw = tarn_t_alice" }, tls: true });
  await host.start();
  expect(host.url).toMatch(/^https:\/\/127\.0\.0\.1:\d+$/);
  return { host, browser: await trustingBrowser(host) };
}

async function stopHost(s: Session | undefined): Promise<void> {
  await s?.browser.close();
  await s?.host.stop();
  s?.host.cleanUp();
}

// A page of a fresh context, failing the test on any error it shows.
async function openPage(browser: Browser): Promise<{ context: BrowserContext; page: Page; problems: string[] }> {
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC", viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const { problems } = watchPage(page);
  return { context, page, problems };
}

async function checkSecureSession(context: BrowserContext, page: Page, host: Host): Promise<void> {
  const cookies = await context.cookies(host.url);
  const session = cookies.find((c) => c.name === "tarn_session");
  expect(session, "the session cookie").toBeDefined();
  expect(session!.secure).toBe(true);
  expect(session!.httpOnly).toBe(true);
  expect(session!.sameSite).toBe("Strict");
  // Through the browser itself (the test runner's own client does not trust the host).
  const hsts = await page.evaluate(async () => (await fetch("/app.js")).headers.get("strict-transport-security"));
  expect(hsts).toBe("max-age=31536000");
}

test.describe("system mode over HTTPS", () => {
  let s: Session | undefined;
  test.beforeAll(async () => {
    if (!isRoot()) return;
    setPasswords();
    s = await startHost("system");
  });
  test.afterAll(async () => stopHost(s));
  test.beforeEach(() => skipUnlessReady());

  test("log in, browse, change a mode through the dialog, follow it in the panel, log out", async () => {
    const { host, browser } = s!;
    const a = account(alice);
    const dir = host.sharePath("docs") + "/Reports";
    make(dir, "folder", 0o755, a);
    make(dir + "/q3.txt", "file", 0o644, a, "third quarter");
    // Without the pinned key the same browser refuses the host: the trust
    // above is that of this certificate, not of any.
    const untrusting = await chromium.launch({ executablePath: process.env.TARN_CHROMIUM ?? "/usr/bin/chromium", headless: true });
    try {
      const refused = await untrusting.newPage();
      await expect(refused.goto(host.url + "/")).rejects.toThrow(/ERR_CERT_AUTHORITY_INVALID/);
    } finally {
      await untrusting.close();
    }
    const { context, page, problems } = await openPage(browser);
    const hsts: string[] = [];
    page.on("response", (r) => {
      if (r.url().endsWith("/webapi/entry")) hsts.push(r.headers()["strict-transport-security"] ?? "");
    });
    await page.goto(host.url + "/");
    await page.getByLabel("Account").fill(alice);
    await page.getByLabel("Password").fill(password);
    await page.getByTestId("login-submit").click();
    await expect(page.locator("#session-account")).toContainText(alice);
    await checkSecureSession(context, page, host);

    await page.goto(folderAddress(host, "/docs/Reports"));
    await page.locator('[role=row][data-name="q3.txt"]').click();
    await page.getByTestId("open-properties").click();
    await page.getByTestId("perm-octal").fill("0600");
    await page.getByTestId("props-apply").click();
    await expect(page.getByTestId("job").first().getByTestId("job-summary")).toHaveText("1 changed", { timeout: 20_000 });
    expect(stat(dir + "/q3.txt").mode).toBe("0600");
    // The session holds across a reload (the token comes back from /session).
    await page.reload();
    await expect(page.locator('[role=row][data-name="q3.txt"] .c-mode')).toHaveText("rw-------0600");

    await page.getByTestId("logout").click();
    await expect(page.getByLabel("Account")).toBeVisible();
    expect(hsts.length).toBeGreaterThan(3);
    expect(new Set(hsts)).toEqual(new Set(["max-age=31536000"]));
    expect(problems).toEqual([]);
    await context.close();
  });
});

test.describe("single-user mode over HTTPS", () => {
  let s: Session | undefined;
  test.beforeAll(async () => {
    if (!isRoot()) return;
    s = await startHost("single-user");
  });
  test.afterAll(async () => stopHost(s));
  test.beforeEach(() => skipUnlessReady());

  test("the printed https address logs in with its button and leaves no token behind", async () => {
    const { host, browser } = s!;
    expect(host.loginPath).toMatch(/^\/login\?token=/);
    const { context, page, problems } = await openPage(browser);
    await page.goto(host.url + host.loginPath);
    await expect(page).toHaveURL(host.url + "/");
    await page.getByTestId("address-login").click();
    await expect(page.locator("#session-account")).toContainText("root");
    await checkSecureSession(context, page, host);
    expect(problems).toEqual([]);
    await context.close();
  });
});
