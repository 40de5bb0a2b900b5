// What the browser tests run against: the real console server binary with dist/ as its web root, a
// fresh HOME and data home, a free loopback port, and the loopback cloud program as its cloud.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { crc32, deflateSync } from "node:zlib";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, "..");
export const distDir = resolve(webDir, "../dist");
export const buildDir = resolve(process.env.TARVO_BUILD_DIR ?? resolve(webDir, "../build"));
export const outputDir = resolve(webDir, "e2e-output");

function need(path, what) {
  if (!existsSync(path)) throw new Error(`${what} not found at ${path}; build it first (cmake --build build)`);
  return path;
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function portIsFree(port) {
  return new Promise((resolveFree) => {
    const server = createServer();
    server.once("error", () => resolveFree(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolveFree(true)));
  });
}

// A port for a server the test starts later by number. It is drawn below the kernel's ephemeral range, so
// that neither a fixture listening on port 0 nor an outgoing connection can be handed it meanwhile.
export async function serverPort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await portIsFree(port)) return port;
  }
}

// Waits for `check` to hold, polling, until `ms` pass; the message says what was awaited. A check that
// throws an error marked `final` ends the wait at once.
export async function until(check, ms, message) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      if (await check()) return;
    } catch (error) {
      if (error?.final) throw error;
      last = error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${message}${last ? `: ${last}` : ""}`);
}

function exited(child) {
  return new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", () => r())));
}

export async function startCloud() {
  const child = spawn(need(join(buildDir, "tarvo_test_cloud"), "tarvo_test_cloud"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolveUrl, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("tarvo_test_cloud printed no base URL within 30 s")), 30_000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n")[0];
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolveUrl(line.trim());
      }
    });
    child.once("exit", (code) => reject(new Error(`tarvo_test_cloud exited with ${code}`)));
  });
  return {
    url,
    async control(path, body) {
      const response = await fetch(`${url}${path}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
      if (!response.ok) throw new Error(`cloud control ${path}: ${response.status}`);
    },
    async stop() {
      child.kill("SIGTERM");
      await exited(child);
    },
  };
}

// For the programs a test starts: a managed-runtime manifest address their check at start refuses at once
// (loopback is never trusted for downloads), so that no test looks up or asks the maker's download site.
// A test of the runtime panel sets its own.
export const NO_OUTSIDE_RUNTIME_MANIFEST = "https://127.0.0.1/runtime-manifest.json";

// One data home and port for the life of a test file; the server can be stopped and started again on both.
export async function serverHome(cloudUrl) {
  const home = mkdtempSync(join(tmpdir(), "tarvo-e2e-"));
  mkdirSync(join(home, "data"), { recursive: true });
  let port = await serverPort();
  let child = null;
  let started = false;
  const env = {
    ...process.env,
    HOME: home,
    TARVO_HOME: join(home, "data"),
    TARVO_WEB_API_PORT: String(port),
    TARVO_WEB_ROOT: need(join(distDir, "index.html"), "dist/index.html") && distDir,
    TARVO_CLOUD_TENANT_URL: cloudUrl,
    TARVO_CLOUD_OPS_URL: cloudUrl,
    VOSTRAND_RUNTIME_MANIFEST_URL: NO_OUTSIDE_RUNTIME_MANIFEST,
    NO_PROXY: "127.0.0.1,localhost",
    no_proxy: "127.0.0.1,localhost",
  };
  delete env.TARVO_WEB_API_ORIGIN;
  const launch = async () => {
    child = spawn(need(join(buildDir, "tarvo_web_api"), "tarvo_web_api"), [], { env, stdio: ["ignore", "inherit", "inherit"] });
    const proc = child;
    let gone = false;
    proc.once("exit", () => (gone = true));
    await until(async () => {
      if (gone) throw Object.assign(new Error(`tarvo_web_api exited with ${proc.exitCode ?? proc.signalCode}`), { final: true });
      const response = await fetch(`http://127.0.0.1:${port}/api/health`, { signal: AbortSignal.timeout(5000) });
      return response.ok;
    }, 120_000, "the server's health answer");
  };
  return {
    get base() {
      return `http://127.0.0.1:${port}`;
    },
    get port() {
      return port;
    },
    home,
    env, // the server's environment, which a test may extend before start()
    async start() {
      // Until the first start holds the port, another program may take it: the first start then moves to
      // another port. Later starts keep the port the page already talks to.
      for (let attempt = 1; ; attempt++) {
        try {
          await launch();
          started = true;
          return;
        } catch (error) {
          if (started || !error.final || attempt === 5) throw error;
          port = await serverPort();
          env.TARVO_WEB_API_PORT = String(port);
        }
      }
    },
    async stop() {
      if (!child) return;
      const proc = child;
      child = null;
      proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 20_000);
      await exited(proc);
      clearTimeout(timer);
    },
    // Ends the server at once (SIGKILL), as a crash or a kill -9 would, and waits until it is gone.
    async crash() {
      if (!child) return;
      const proc = child;
      child = null;
      proc.kill("SIGKILL");
      await exited(proc);
    },
    async api(method, path, body) {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.headers["content-type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const response = await fetch(`http://127.0.0.1:${port}${path}`, init);
      const text = await response.text();
      return { status: response.status, body: text ? JSON.parse(text) : null };
    },
    remove() {
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Why a route answers as though it had no handler, or null when it is served. A placeholder answers 501
// "not implemented"; a path or method outside the table gets the router's bare 404 or 405, with an empty
// body (a handler's own 404, such as an unknown conversation, carries an error text).
async function unservedReason(base, method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch(`${base}${path}`, init);
  const text = await response.text();
  if (response.status === 501) return `501 ${text}`;
  if ((response.status === 404 || response.status === 405) && text === "") return `${response.status} from the router (no handler)`;
  return null;
}

// Each route of `routes` ([method, path, body?]) that is not served, with the answer that shows it.
export async function unservedRoutes(base, routes) {
  const missing = [];
  for (const [method, path, body] of routes) {
    const reason = await unservedReason(base, method, path, body);
    if (reason) missing.push(`${method} ${path} answers ${reason}`);
  }
  return missing;
}

// Fails, naming them, when routes a test needs are not served.
export function assertServed(missing) {
  if (missing.length > 0) throw new Error(`a route this test needs is not served: ${missing.join("; ")}`);
}

export async function requireRoutes(base, routes) {
  assertServed(await unservedRoutes(base, routes));
}

// Subsystems the server does not serve yet, each with the routes that answer 501 until it comes. A test
// that needs one skips by its name alone; app.test.mjs fails as soon as one of these routes is served, so
// the entry is taken off and the tests that waited for it run.
export const pendingSubsystems = {
};

// Skips `t` while one of the named subsystems is pending, naming it; true when it did. A name off the table
// (a subsystem that came) lets the test run.
export function skipWhilePending(t, ...names) {
  const waiting = names.filter((name) => name in pendingSubsystems);
  if (waiting.length === 0) return false;
  t.skip(`waits for the ${waiting.join(" and the ")}`);
  return true;
}

// The Chromium the tests drive: CHROMIUM_PATH, else Debian's `chromium` on PATH. Without one, one line says
// what to install or set (thrown once per test file).
export function chromiumPath() {
  const named = process.env.CHROMIUM_PATH;
  if (named) {
    if (!existsSync(named)) throw new Error(`browser tests: CHROMIUM_PATH names ${named}, which is not there; set it to a Chromium program or unset it to use Debian's chromium`);
    return named;
  }
  let found = "";
  try {
    found = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    found = "";
  }
  if (!found) throw new Error("browser tests: no chromium on PATH: install Debian's chromium (apt-get install chromium) or set CHROMIUM_PATH to a Chromium program");
  return found;
}

export async function launchBrowser() {
  const executablePath = chromiumPath();
  return chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
}

// A page whose console errors, page errors and CSP refusals are collected. Reduced motion turns the
// styles' transitions off, so a screenshot right after a colour-scheme switch shows the new colours, not a
// blend half-way.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ colorScheme: options.colorScheme ?? "light", reducedMotion: "reduce", viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  // The console names a refused request by its status only: its method, address and answer go to the test's own
  // output, so that a failure above says which request it was.
  page.on("response", async (response) => {
    if (response.status() < 400) return;
    // The answer's own words (a short JSON error) say why; a body that cannot be read is left out.
    const said = await response.text().then((t) => ` ${t.slice(0, 200)}`, () => "");
    console.error(`[page] ${response.status()} ${response.request().method()} ${response.url()}${said}`);
  });
  return { context, page, problems };
}

export function ensureOutputDir() {
  mkdirSync(outputDir, { recursive: true });
  return outputDir;
}

// Opens the app and signs in as the cloud fixture's "alice", unless the server already holds a session.
export async function openSignedIn(page, server) {
  await page.goto(`${server.base}/`);
  const account = await server.api("GET", "/api/v1/account");
  if (!account.body?.loggedIn) {
    await page.getByLabel("用户名").fill("alice");
    await page.getByLabel("密码").fill("pw");
    await page.getByLabel("密码").press("Enter");
  }
}

// A new page signed in as "alice", once her name shows.
export async function signedInPage(browser, server, options = {}) {
  const { context, page, problems } = await openPage(browser, options);
  await openSignedIn(page, server);
  await page.getByTestId("account-name").filter({ hasText: "Alice" }).waitFor();
  return { context, page, problems };
}

// Opens a new conversation from the navigation and answers its id once its composer shows.
export async function openNewConversation(page) {
  await page.getByRole("navigation").getByRole("button", { name: "新对话", exact: true }).first().click();
  await until(async () => /\/c\//.test(page.url()), 20_000, "the new conversation to open");
  const id = decodeURIComponent(new URL(page.url()).pathname.slice(3));
  await page.getByTestId("composer").waitFor();
  return id;
}

// One test file's stack: the cloud fixture, a server home on it, the server started and a browser, taken
// down in the reverse order after the file. `runtimes` lays the managed runtimes a chat turn insists on and
// gives the server a temporary folder of its own (outside every folder the default mode lets through
// unasked); `prepare` runs before the server starts (environment, stand-in programs), `ready` after the
// browser is up, `cleanup` after the rest is down. `assign` hands the parts to the file's own variables,
// once before `prepare` and again when the browser is up.
export function useStack({ runtimes = false, prepare, ready, cleanup } = {}, assign) {
  const stack = {};
  before(async () => {
    stack.cloud = await startCloud();
    stack.server = await serverHome(stack.cloud.url);
    if (runtimes) {
      execFileSync("sh", [resolve(webDir, "../tests/support/make_runtime_tree.sh"), join(stack.server.home, ".local/share/vostrand-runtimes"), "t1"]);
      stack.server.env.TMPDIR = join(stack.server.home, "tmp");
      mkdirSync(stack.server.env.TMPDIR, { recursive: true });
    }
    assign?.(stack);
    await prepare?.(stack);
    await stack.server.start();
    stack.browser = await launchBrowser();
    assign?.(stack);
    await ready?.(stack);
  });
  after(async () => {
    await stack.browser?.close();
    await stack.server?.stop();
    stack.server?.remove();
    await stack.cloud?.stop();
    await cleanup?.(stack);
  });
  return stack;
}

// A real PNG of `width` × `height` pixels of one RGB colour, for the tests that need a picture.
export function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, "ascii"), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "binary"), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(pixels)), chunk("IEND", Buffer.alloc(0))]);
}

// Binds `dir` as the workspace of a new conversation from its side panel, opens the workspace tab and
// answers the conversation's id.
export async function bindWorkspace(page, dir, name) {
  await page.getByRole("navigation").getByRole("button", { name: "新对话", exact: true }).first().click();
  await until(async () => /\/c\//.test(page.url()), 20_000, "the new conversation to open");
  await page.getByRole("button", { name: "选择目录" }).click();
  await page.getByLabel("文件夹路径").fill(dir);
  await page.getByRole("dialog").getByRole("button", { name: "保存" }).click();
  await page.getByTestId("workspace-head").filter({ hasText: name }).waitFor({ timeout: 20_000 });
  await page.getByRole("button", { name: "工作目录", exact: true }).click();
  return decodeURIComponent(new URL(page.url()).pathname.slice(3));
}

// Opens the preview page of `path` in a conversation's workspace by its address and waits until the
// viewer has drawn it (a large workbook wants a longer `timeout`).
export async function openPreviewAt(page, server, conversationId, path, timeout = 60_000) {
  await page.goto(`${server.base}/preview?conversationId=${encodeURIComponent(conversationId)}&path=${encodeURIComponent(path)}`);
  const viewer = page.getByTestId("file-preview");
  await viewer.and(page.locator('[data-state="ready"]')).waitFor({ timeout });
  return viewer;
}

// The ASCII words of four letters or more that `locator` shows outside its 详细信息 (details) blocks,
// leaving out the names the user typed: what a failure shows a Chinese user should have none.
export async function machineWords(locator, typed = []) {
  const shown = await locator.evaluate((element) => {
    const copy = element.cloneNode(true);
    for (const details of copy.querySelectorAll("details")) details.remove();
    return copy.textContent ?? "";
  });
  const allowed = new Set(typed.map((t) => t.toLowerCase()));
  return (shown.match(/[A-Za-z]{4,}/g) ?? []).filter((w) => !allowed.has(w.toLowerCase()));
}
