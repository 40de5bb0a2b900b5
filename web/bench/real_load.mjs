// The first loads a user meets, measured against the real tarvo_web_api (the build folder's, TARVO_BUILD_DIR,
// build-bench/ by default as scripts/bench.sh builds it) serving dist/, signed in against the loopback cloud
// program, run by hand from run.mjs:
//   sign-in: the bytes the sign-in page's first load transfers, compressed as the server sends them, within
//   200 KB, and its first contentful paint reported;
//   signed-in: the bytes a signed-in user's first visit straight to a conversation transfers (the shell and
//   the chat with its conversation open; API answers left out), within 150 KB, and its first contentful
//   paint reported.
// Each load is a fresh browser context, so nothing comes from a cache.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";

const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
process.env.TARVO_BUILD_DIR ??= resolve(webDir, "../build-bench");
const { startCloud, serverHome, until } = await import("../e2e/harness.mjs");

// Every byte of the document, its scripts and styles as transferred, and the first contentful paint
// (through an observer that also sees a paint before it was made).
async function loadFigures(page) {
  return page.evaluate(async () => {
    const fcp = await new Promise((resolvePaint) => {
      const timer = setTimeout(() => resolvePaint(null), 10_000);
      new PerformanceObserver((list) => {
        const entry = list.getEntriesByName("first-contentful-paint")[0];
        if (entry) {
          clearTimeout(timer);
          resolvePaint(entry.startTime);
        }
      }).observe({ type: "paint", buffered: true });
    });
    const files = [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource")]
      .filter((e) => !e.name.includes("/api/"))
      .map((e) => ({ name: new URL(e.name).pathname, size: e.encodedBodySize }));
    return { fcp, files, bytes: files.reduce((n, f) => n + f.size, 0) };
  });
}

// A context with nothing cached; `storageState` carries a signed-in user's cookies and storage over.
async function freshPage(browser, storageState = undefined) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "zh-CN", storageState });
  return { context, page: await context.newPage() };
}

function show(name, figures) {
  console.log(`  ${name} files:`, figures.files.map((f) => `${f.name} ${(f.size / 1024).toFixed(1)} KB`).join(", "));
  console.log(`  ${name} first contentful paint: ${figures.fcp === null ? "not reported" : `${figures.fcp.toFixed(1)} ms`}`);
}

export async function benchRealLoads(browser, report) {
  const cloud = await startCloud();
  const server = await serverHome(cloud.url);
  try {
    await server.start();
    let signedIn;
    {
      const { context, page } = await freshPage(browser);
      await page.goto(`${server.base}/`);
      await page.getByLabel("用户名").waitFor({ timeout: 60_000 });
      await page.waitForLoadState("networkidle");
      const figures = await loadFigures(page);
      show("sign-in", figures);
      report("sign-in first load (tarvo_web_api)", `${(figures.bytes / 1024).toFixed(1)} KB gzip, first paint ${figures.fcp === null ? "not reported" : `${figures.fcp.toFixed(1)} ms`}`, "<= 200 KB", figures.bytes > 0 && figures.bytes <= 200 * 1024 && figures.fcp !== null);
      // Signed in through the page, as a user does; the server keeps the session for the next visit.
      await page.getByLabel("用户名").fill("alice");
      await page.getByLabel("密码").fill("pw");
      await page.getByLabel("密码").press("Enter");
      await until(async () => (await server.api("GET", "/api/v1/account")).body?.loggedIn === true, 60_000, "the sign-in");
      await page.getByTestId("account-name").waitFor({ timeout: 60_000 });
      signedIn = await context.storageState();
      await context.close();
    }
    const made = await server.api("POST", "/api/v1/conversations", {});
    if (made.status !== 200) throw new Error(`no conversation made: ${made.status}`);
    const { context, page } = await freshPage(browser, signedIn);
    await page.goto(`${server.base}/c/${encodeURIComponent(made.body.id)}`);
    await page.getByTestId("composer").waitFor({ timeout: 60_000 });
    await page.waitForLoadState("networkidle");
    const figures = await loadFigures(page);
    show("signed-in", figures);
    report("signed-in first load (tarvo_web_api)", `${(figures.bytes / 1024).toFixed(1)} KB gzip, first paint ${figures.fcp === null ? "not reported" : `${figures.fcp.toFixed(1)} ms`}`, "<= 150 KB", figures.bytes > 0 && figures.bytes <= 150 * 1024 && figures.fcp !== null);
    await context.close();
  } finally {
    await server.stop();
    server.remove();
    await cloud.stop();
  }
}
