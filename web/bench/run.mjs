// Speed checks of the front end, run by hand (npm run bench), printing ratios against their targets:
//   reducer: 100,000 streamed delta frames applied in node, against 10x the live rate of 5,000 a second;
//   list: first paint of 10,000 conversations in Chromium within 3x that of 100 (the list is virtualised);
//   filter: one keystroke in the search over 10,000 titles, until the list shows the matches, under 16 ms;
//   chat: the history's first paint and a 5,000-a-second stream (bench/chat.mjs);
//   sign-in and signed-in first loads against the real tarvo_web_api: their bytes, compressed as the server
//   sends them, within 200 KB and 150 KB, and their first contentful paints (bench/real_load.mjs);
//   skills: the installed list of 500 skills painted within 50 ms of opening the screen (bench/skills.mjs);
//   spreadsheet: reading and drawing the whole of a 20,000 × 50 workbook within 3x DOMParser alone over its
//   sheet XML, the first draw of a 20,000 × 20 one within 1.0 s and the first screen of a 100,000 × 20 one
//   within 1.5 s, and workbooks of few cells in heavy parts (a 50 MB styles part, a million merged ranges, a
//   padded sheet part) drawn within 1.0 s of opening their preview, and a sheet part that lies about its size
//   refused within 1.0 s (bench/spreadsheet.mjs).
// Each check ends with one verdict line in the form of the C++ benchmarks', `name: figure (<= bound) holds`
// or `... MISSED` (">=" for a floor, "required" for a condition), which scripts/bench.sh puts in its table;
// the program exits 1 when any is missed.
import { execFileSync } from "node:child_process";
import { createServer as createHttpServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer as createViteServer } from "vite";
import { chromium } from "playwright-core";
import { benchChat } from "./chat.mjs";
import { benchRealLoads } from "./real_load.mjs";
import { benchSkills } from "./skills.mjs";
import { benchSpreadsheet } from "./spreadsheet.mjs";

const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
const distDir = resolve(webDir, "../dist");
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let failed = false;
// `target` starts with "<=" or ">=" (a bound) or is "required" (a condition).
function report(name, value, target, ok) {
  console.log(`${name}: ${value} (${target}) ${ok ? "holds" : "MISSED"}`);
  if (!ok) failed = true;
}

async function benchReducer() {
  const vite = await createViteServer({ root: webDir, server: { middlewareMode: true }, appType: "custom", logLevel: "error", optimizeDeps: { noDiscovery: true, entries: [] } });
  try {
    const { initialState, reduce } = await vite.ssrLoadModule("/src/state/reducer.ts");
    const N = 100_000;
    const frames = Array.from({ length: N }, (_, i) => ({
      version: "v1", eventId: `web-${i + 1}`, seq: i + 1, type: "streaming:delta", event: "streaming:delta",
      sessionId: "c-1", runId: "r-1", payload: { conversationId: "c-1", runId: "r-1", delta: "字" },
    }));
    const runs = [];
    for (let round = 0; round < 5; round += 1) {
      let state = reduce(initialState(), { type: "socket-open", epoch: 1 });
      const t0 = performance.now();
      for (const frame of frames) state = reduce(state, { type: "frame", epoch: 1, frame });
      runs.push(performance.now() - t0);
      if (state.sessions["c-1"].runs["r-1"].text.length !== N) throw new Error("the reducer lost deltas");
    }
    const ms = median(runs);
    const rate = N / (ms / 1000);
    report("reducer", `${N} frames in ${ms.toFixed(1)} ms = ${Math.round(rate)} frames/s, ${(rate / 5000).toFixed(1)}x the live rate`, ">= 10x", rate / 5000 >= 10);
  } finally {
    await vite.close();
  }
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml" };

function conversations(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: `c-${i}`, title: i % 7 === 0 ? `季度报告 ${i}` : `对话 ${i} Notes`, createdAt: "2025-01-01T00:00:00+00:00",
    updatedAt: "2025-01-01T00:00:00+00:00", isArchived: false, isPinned: i < 3, kind: "user",
  }));
}

// dist/ with just enough of the API for a signed-in shell with `count` conversations (or, with count null,
// a signed-out page); a ".gz" beside a file is sent where the browser accepts gzip, as the server does.
function serve(count) {
  const lists = { active: JSON.stringify(conversations(count ?? 0)) };
  const auth = count === null
    ? { loggedIn: false, user: null, tenant: null, models: [] }
    : { loggedIn: true, user: { id: 1, name: "Bench", username: "bench", role: "member" }, tenant: null, models: [] };
  const boot = JSON.stringify({
    apiVersion: "v1", eventVersion: "v1", appVersion: "bench",
    auth,
    defaultWorkspace: null, capabilities: { browserNativeAdapter: false, backgroundJobs: true },
  });
  const server = createHttpServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const json = (body) => res.writeHead(200, { "content-type": "application/json" }).end(body);
    if (path === "/api/v1/bootstrap") return json(boot);
    if (path === "/api/v1/conversations") return json(lists.active);
    if (path === "/api/v1/conversations/archived") return json("[]");
    if (path.startsWith("/api/")) return res.writeHead(404).end();
    const file = path.startsWith("/assets/") || path === "/favicon.svg" ? path : "/index.html";
    try {
      const type = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (/\bgzip\b/.test(req.headers["accept-encoding"] ?? "")) {
        const packed = await readFile(join(distDir, `${file}.gz`)).catch(() => null);
        if (packed) return res.writeHead(200, { ...type, "content-encoding": "gzip" }).end(packed);
      }
      const body = await readFile(join(distDir, file));
      res.writeHead(200, type).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

async function firstPaint(browser, count) {
  const server = await serve(count);
  const base = `http://127.0.0.1:${server.address().port}`;
  const times = [];
  for (let round = 0; round < 5; round += 1) {
    const page = await browser.newPage();
    await page.goto(`${base}/`);
    await page.waitForFunction(() => performance.getEntriesByName("tarvo:list-painted").length > 0, null, { timeout: 60_000 });
    times.push(await page.evaluate(() => performance.getEntriesByName("tarvo:list-painted")[0].startTime));
    if (round < 4) await page.close();
    else server.page = page;
  }
  return { server, time: median(times) };
}

async function keystroke(page) {
  const runs = [];
  page.on("crash", () => console.log("renderer crashed"));
  for (const query of ["9999", "季度报告 70", "对话 42", "NOTES"]) {
    await page.evaluate(() => {
      const input = document.getElementById("search-input");
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.waitForTimeout(200);
    runs.push(
      await page.evaluate(async (q) => {
        const input = document.getElementById("search-input");
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const norm = (s) => s.normalize("NFKC").toLowerCase();
        const t0 = performance.now();
        setter.call(input, q);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        // Until the list shows only matches, then the next frame, when it is painted.
        const shown = () => {
          const titles = [...document.querySelectorAll('[data-testid="conversation-list"] .row-title')].map((e) => e.textContent ?? "");
          return titles.length > 0 && titles.every((title) => norm(title).includes(norm(q)));
        };
        for (let i = 0; i < 1000 && !shown(); i += 1) await new Promise((r) => setTimeout(r, 0));
        const matched = performance.now() - t0;
        await new Promise((r) => requestAnimationFrame(() => r(null)));
        return { matched, painted: performance.now() - t0 };
      }, query),
    );
  }
  console.log("  keystrokes (ms until matches shown / painted):", runs.map((r) => `${r.matched.toFixed(1)}/${r.painted.toFixed(1)}`).join(", "));
  return median(runs.map((r) => r.painted));
}

async function benchBrowser() {
  const executablePath = process.env.CHROMIUM_PATH ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
  try {
    await benchRealLoads(browser, report);
    const small = await firstPaint(browser, 100);
    small.server.close();
    const large = await firstPaint(browser, 10_000);
    const ratio = large.time / small.time;
    report("list first paint", `100: ${small.time.toFixed(1)} ms, 10,000: ${large.time.toFixed(1)} ms, ratio ${ratio.toFixed(2)}`, "<= 3", ratio <= 3);
    const ms = await keystroke(large.server.page);
    report("filter keystroke over 10,000", `${ms.toFixed(1)} ms`, "<= 16 ms", ms <= 16);
    large.server.close();
    await benchChat(browser, distDir, report);
    await benchSkills(browser, distDir, report);
    await benchSpreadsheet(browser, webDir, report);
  } finally {
    await browser.close();
  }
}

await benchReducer();
await benchBrowser();
process.exit(failed ? 1 : 0);
