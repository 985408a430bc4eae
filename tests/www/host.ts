// The real host for the browser tests: a scratch folder with shares owned
// by the test accounts (tests/support/test_users.sh makes them), a
// configuration, and `tarn-webapi serve` on 127.0.0.1 with a free port.
// Needs root (other users, PAM logins, chown); the tests skip without it.
import { ChildProcess, execFileSync, spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { expect, Page, test as base } from "@playwright/test";

// The walk's workers in every host the tests start.
export const WALK_WORKERS = 2;

export const buildDir = path.resolve(process.env.TARN_BUILD_DIR ?? path.join(__dirname, "../../build"));
export const sourceDir = path.resolve(__dirname, "../..");
export const shotDir = path.join(buildDir, "page-screenshots");
export const password = "tarn-T-pass-1"; // the fixture accounts' shared test password
// Its crypt(3) SHA-512 hash with a fixed salt, the one tarntest::SetTestPassword
// writes too: setting it leaves the shadow entry as it was, so the sessions
// other tests hold go on (the host ends them when a password is set anew).
const passwordHash =
  "$6$tarnfixture$7DQ9tdHKEBuVtdKgaeJpJvJ4IPcZesvIx6OqwbKEMPDNh8EavrGcVzSLqAcmLFQ658QLNlStw.u44m4dxLYLv/";

export const alice = "tarn_t_alice";
export const bob = "tarn_t_bob";
export const admin = "tarn_t_admin";

export function isRoot(): boolean {
  return process.getuid?.() === 0;
}

export interface Account {
  name: string;
  uid: number;
  gid: number;
}

export function account(name: string): Account {
  const [uid, gid] = execFileSync("id", ["-u", name]).toString().trim().split("\n").concat(
    execFileSync("id", ["-g", name]).toString().trim(),
  );
  return { name, uid: Number(uid), gid: Number(gid) };
}

export function groupId(name: string): number {
  return Number(execFileSync("getent", ["group", name]).toString().split(":")[2]);
}

export function accountsReady(): boolean {
  try {
    account(alice);
    account(bob);
    account(admin);
    return true;
  } catch {
    return false;
  }
}

// What `stat` says about a path: permission bits, owner, group.
export function stat(p: string): { mode: string; uid: number; gid: number } {
  const s = fs.lstatSync(p);
  return { mode: (s.mode & 0o7777).toString(8).padStart(4, "0"), uid: s.uid, gid: s.gid };
}

// A file or folder owned by `owner` with the given mode.
export function make(p: string, kind: "file" | "folder", mode: number, owner: Account, content = ""): void {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  if (kind === "folder") fs.mkdirSync(p);
  else fs.writeFileSync(p, content);
  fs.chownSync(p, owner.uid, owner.gid);
  fs.chmodSync(p, mode);
}

export interface HostOptions {
  mode: "system" | "single-user";
  // [share NAME] sections' extra keys, by name (path is made under root/NAME)
  shares?: Record<string, string>;
  cpuGroup?: CpuGroup;
  // HTTPS on loopback (tls = on) with the host's own certificate
  tls?: boolean;
}

// The hosts a test started, for its guard's report.
const hostsOfThisTest: Host[] = [];

// The last lines each host of this test logged and printed.
function hostReport(): string {
  return hostsOfThisTest
    .map((h) => "host " + h.url + ":\n" + (h.loggedLines || "(nothing logged)").split("\n").slice(-40).join("\n"))
    .join("\n");
}

export class Host {
  readonly root: string;
  readonly shareRoot: string;
  url = "";
  loginPath = "";
  fingerprint = ""; // the SHA-256 fingerprint the host printed, over TLS
  private child: ChildProcess | null = null;
  private output = "";
  // What the host logged (TARN_LOG_FILE), read when it stops: a failed test
  // shows it, since the folder is gone by the time the guard speaks.
  loggedLines = "";

  constructor(readonly options: HostOptions) {
    this.root = fs.mkdtempSync("/tmp/tarn-page-");
    fs.chmodSync(this.root, 0o755);
    this.shareRoot = path.join(this.root, "shares");
    fs.mkdirSync(this.shareRoot, { mode: 0o755 });
  }

  sharePath(name: string): string {
    return path.join(this.shareRoot, name);
  }

  async start(): Promise<void> {
    const dir = this.root;
    this.output = "";
    this.loginPath = "";
    fs.mkdirSync(path.join(dir, "pam.d"), { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(dir, "pam.d/tarn-test"), "auth required pam_unix.so\naccount required pam_unix.so\n");
    const lines = [
      "[global]",
      "mode = " + this.options.mode,
      "port = 0",
      "state_dir = " + path.join(dir, "state"),
      "module_dir = " + path.join(buildDir, "lib/tarn/modules"),
      "administrators = tarn_t_admins",
      "pam_service = tarn-test",
      "pam_config_dir = " + path.join(dir, "pam.d"),
      "login_delay = 0.1",
      "tls = " + (this.options.tls ? "on" : "off"),
      // Two walkers whatever the disk says, so that what the page is told
      // about a change (how far behind the disk "done" may be) is the same
      // on every machine.
      "walk_workers = " + WALK_WORKERS,
    ];
    for (const [name, extra] of Object.entries(this.options.shares ?? {})) {
      const where = this.sharePath(name);
      fs.mkdirSync(where, { recursive: true, mode: 0o755 });
      lines.push("", "[share " + name + "]", "path = " + where, ...extra.split("\n").filter((l) => l));
    }
    fs.writeFileSync(path.join(dir, "tarn.conf"), lines.join("\n") + "\n");
    const command = [path.join(buildDir, "bin/tarn-webapi"), "serve", "--config", path.join(dir, "tarn.conf")];
    // Every process of the host writes here, the request processes under
    // their users' identities too.
    fs.writeFileSync(this.logPath, "");
    fs.chmodSync(this.logPath, 0o666);
    const env = { ...process.env, TARN_LOG_FILE: this.logPath };
    hostsOfThisTest.push(this);
    const group = this.options.cpuGroup;
    // In a CPU group of its own, every process of the host (the background
    // changes too) can be slowed down on demand.
    this.child = group
      ? spawn("/bin/sh", ["-c", 'echo $$ > "$0" && exec "$@"', group.procsFile, ...command], { stdio: ["ignore", "pipe", "pipe"], env })
      : spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"], env });
    const collect = (b: Buffer) => (this.output += b.toString());
    this.child.stdout!.on("data", collect);
    this.child.stderr!.on("data", collect);
    const deadline = Date.now() + 15_000;
    while (Date.now() < deadline) {
      const m = /listening on (https?):\/\/127\.0\.0\.1:(\d+)/.exec(this.output);
      if (m && this.output.indexOf("\n", m.index) > 0) {
        this.url = m[1] + "://127.0.0.1:" + m[2];
        this.fingerprint = /SHA-256 fingerprint:\n\s*(\S+)/.exec(this.output)?.[1] ?? "";
        const login = /(\/login\?token=[0-9a-f]+)/.exec(this.output);
        if (login) this.loginPath = login[1];
        return;
      }
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the host did not start: " + this.output);
  }

  get logPath(): string {
    return path.join(this.root, "host.log");
  }

  get configPath(): string {
    return path.join(this.root, "tarn.conf");
  }

  // The host's own certificate (made on its first start with TLS).
  get certificatePath(): string {
    return path.join(this.root, "state/tls/certificate.pem");
  }

  async stop(): Promise<void> {
    if (this.child && this.child.exitCode === null) {
      const exited = new Promise((r) => this.child!.once("exit", r));
      this.child.kill("SIGTERM");
      await exited;
    }
    this.child = null;
    try {
      this.loggedLines = fs.readFileSync(this.logPath, "utf8");
    } catch {
      // never started, or cleaned up already
    }
  }

  cleanUp(): void {
    try {
      // A test's immutable file must not outlive it; links make chattr complain.
      execFileSync("chattr", ["-R", "-i", this.root], { stdio: "ignore" });
    } catch {
      // the removal below says what is still stuck
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A CPU group (cgroup v1 "cpu" or v2 with the cpu controller) whose quota
// a test can lower, to make a 10,000-entry change last long enough to watch
// and cancel; a NAS's small processor does the same to the real walk.
export class CpuGroup {
  readonly dir: string;
  readonly v2: boolean;
  private constructor(dir: string, v2: boolean) {
    this.dir = dir;
    this.v2 = v2;
  }

  static make(name: string): CpuGroup | null {
    const v1 = "/sys/fs/cgroup/cpu";
    try {
      if (fs.existsSync(path.join(v1, "cpu.cfs_quota_us"))) {
        const dir = path.join(v1, name);
        fs.mkdirSync(dir, { recursive: true });
        return new CpuGroup(dir, false);
      }
      if (fs.existsSync("/sys/fs/cgroup/cgroup.controllers")) {
        const dir = path.join("/sys/fs/cgroup", name);
        fs.mkdirSync(dir, { recursive: true });
        if (!fs.existsSync(path.join(dir, "cpu.max"))) return null;
        return new CpuGroup(dir, true);
      }
    } catch {
      return null;
    }
    return null;
  }

  get procsFile(): string {
    return path.join(this.dir, "cgroup.procs");
  }

  // Percent of one processor, or null for no limit. Below 1% the period
  // grows instead of the quota shrinking: the kernel's smallest quota is
  // 1 ms, its longest period 1 s.
  limit(percent: number | null): void {
    const period = percent === null || percent >= 1 ? 100_000 : Math.min(1_000_000, Math.round(100_000 / percent));
    const quota = percent === null ? 0 : Math.max(1000, Math.round((percent * period) / 100));
    if (this.v2) {
      fs.writeFileSync(path.join(this.dir, "cpu.max"), percent === null ? "max" : `${quota} ${period}`);
      return;
    }
    if (percent === null) {
      fs.writeFileSync(path.join(this.dir, "cpu.cfs_quota_us"), "-1");
      fs.writeFileSync(path.join(this.dir, "cpu.cfs_period_us"), "100000");
      return;
    }
    fs.writeFileSync(path.join(this.dir, "cpu.cfs_period_us"), String(period));
    fs.writeFileSync(path.join(this.dir, "cpu.cfs_quota_us"), String(quota));
  }

  remove(): void {
    try {
      fs.rmdirSync(this.dir);
    } catch {
      // still holds a process that is on its way out
    }
  }
}

// Other test programs set the same password at the same time; chpasswd
// refuses while another holds the shadow file's lock, so it is tried again.
export function setPasswords(): void {
  // The accounts come from the shared fixture (ctest's tarn_users); made
  // here too when this file runs on its own.
  execFileSync(path.join(sourceDir, "tests/support/test_users.sh"), ["setup"], { stdio: "ignore" });
  const input = [alice, bob, admin].map((n) => n + ":" + passwordHash).join("\n") + "\n";
  for (let attempt = 1; ; attempt++) {
    try {
      // Under the lock the C++ tests' account tools take (RunAccountTool).
      execFileSync("/usr/bin/flock", ["/run/tarn-test-accounts.lock", "/usr/sbin/chpasswd", "-e"], {
        input,
        stdio: ["pipe", "ignore", "pipe"],
      });
      return;
    } catch (e) {
      if (attempt >= 20) throw e;
      execFileSync("sleep", ["0.3"]);
    }
  }
}

// Every test fails on a console error, a page error or a reply of 400 or
// more, except those it names as expected. The host answers GET /session
// with 401 when no session is live (that is how the page learns which login
// to show), so that one reply is expected wherever the login is shown.
export interface Guard {
  allow(pattern: { url: RegExp; status: number }): void;
}

// Collects what goes wrong on a page: page errors, failed requests, replies
// of 400 or more and console errors, but for the allowed replies.
export function watchPage(page: Page): { problems: string[]; allow: Guard["allow"] } {
  const problems: string[] = [];
  const allowed: { url: RegExp; status: number }[] = [{ url: /\/session$/, status: 401 }];
  const isAllowed = (url: string, status: number) => allowed.some((a) => a.status === status && a.url.test(url));
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => {
    // A fetch the page itself gave up (a navigation away) is no failure.
    if (r.failure()?.errorText !== "net::ERR_ABORTED") problems.push("request failed: " + r.url() + " " + r.failure()?.errorText);
  });
  page.on("response", (r) => {
    if (r.status() >= 400 && !isAllowed(r.url(), r.status())) problems.push("HTTP " + r.status() + " " + r.url());
  });
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location().url;
    // Chromium logs every refused reply; the expected ones are allowed above.
    const status = /status of (\d+)/.exec(m.text());
    if (status && isAllowed(where, Number(status[1]))) return;
    problems.push("console error: " + m.text() + " at " + where);
  });
  return { problems, allow: (p) => allowed.push(p) };
}

export const test = base.extend<{ guard: Guard }>({
  guard: [
    async ({ page }, use) => {
      hostsOfThisTest.length = 0;
      const watch = watchPage(page);
      await use({ allow: watch.allow });
      expect(watch.problems, "console errors and failed requests\n" + hostReport()).toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };

export async function loginWithPassword(page: Page, host: Host, name: string): Promise<void> {
  await page.goto(host.url + "/");
  await page.getByLabel("Account").fill(name);
  await page.getByLabel("Password").fill(password);
  await page.getByTestId("login-submit").click();
  await expect(page.locator("#session-account")).toContainText(name);
  // Shown once the shares are listed: what a test opens next knows them.
  await expect(page.locator("#shares-view")).toBeVisible();
}

export function skipUnlessReady(): void {
  test.skip(!isRoot(), "needs root: other users, PAM logins and chown");
  test.skip(!fs.existsSync(process.env.TARN_CHROMIUM ?? "/usr/bin/chromium"), "needs Debian's chromium");
  test.skip(!accountsReady(), "needs the test accounts (tests/support/test_users.sh setup)");
}

// Stops a test's host, if one was made, and removes its folder.
export async function stopAndCleanUp(host: Host | undefined): Promise<void> {
  await host?.stop();
  host?.cleanUp();
}

// One host for all the tests of a file (or of a describe block): made by
// create (which fills its shares) as root only, once the accounts have
// their password, and started before the tests, with the screenshots'
// folder ready; stopped and removed after them. Each test skips unless the
// machine is ready.
export function oneHostForAllTests(create: () => Host): void {
  let host: Host | undefined;
  test.beforeAll(async () => {
    if (!isRoot()) return;
    setPasswords();
    host = create();
    fs.mkdirSync(shotDir, { recursive: true });
    await host.start();
  });
  test.afterAll(async () => stopAndCleanUp(host));
  test.beforeEach(() => skipUnlessReady());
}

// A host of each test of a describe block, made by create and started once
// the test may run; stopped and removed after it.
export function oneHostForEachTest(create: () => Host): void {
  let host: Host | undefined;
  test.beforeEach(async () => {
    skipUnlessReady();
    host = create();
    await host.start();
  });
  test.afterEach(async () => stopAndCleanUp(host));
}

// A single-user host whose share demo holds root's notes.txt; not started.
export function singleUserDemoHost(): Host {
  const host = new Host({ mode: "single-user", shares: { demo: "" } });
  make(host.sharePath("demo") + "/notes.txt", "file", 0o644, { name: "root", uid: 0, gid: 0 }, "notes");
  return host;
}

// The names of the folder view's rows as they are placed, top to bottom.
export function rowNames(page: Page) {
  return page.locator("#rows-viewport .row").evaluateAll((rows) =>
    rows
      .sort((x, y) => Number((x as HTMLElement).dataset.index) - Number((y as HTMLElement).dataset.index))
      .map((r) => (r as HTMLElement).dataset.name),
  );
}

// Files in a share are named by their request form in the page's address.
export function folderAddress(host: Host, requestPath: string): string {
  return host.url + "/#" + requestPath.split("/").map(encodeURIComponent).join("/");
}

// An axe-core scan of the page as it is: no serious or critical violation.
export async function scan(page: Page, what: string): Promise<void> {
  const results = await new AxeBuilder({ page }).analyze();
  const bad = results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${what}: ${v.id} (${v.impact}) ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  expect(bad).toEqual([]);
}
