// Speed checks of the chat view, run by hand from run.mjs:
//   history: first paint of a conversation of 10,000 stored messages within 3x that of 100;
//   stream: 5,000 deltas a second for 10 s through a stand-in socket in the page: no long task over
//   50 ms, at most 5 % of frames more than twice the frame interval apart, at most one layout per frame
//   (1.05 layouts per frame: the few the page makes outside the stream's frames; a layout forced inside a
//   frame's work doubles the figure);
//   (the signed-in first load is measured against the real server: bench/real_load.mjs).
import { createServer as createHttpServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join } from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml" };
const C = "c-bench";

function history(n) {
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const user = i % 2 === 0;
    out.push({
      id: `m-${i}`, conversationId: C, role: user ? "user" : "assistant", createdAt: "2025-01-01T00:00:00+00:00", sender: null,
      content: { text: user ? `第 ${i} 个问题` : `## 回答 ${i}\n\n一段文字，带 **粗体** 和 \`代码\`。\n\n\`\`\`js\nconst n = ${i};\n\`\`\`\n` },
    });
  }
  return JSON.stringify(out);
}

export function serveChat(distDir, count) {
  const boot = JSON.stringify({
    apiVersion: "v1", eventVersion: "v1", appVersion: "bench",
    auth: { loggedIn: true, user: { id: 1, name: "Bench", username: "bench", role: "member" }, tenant: null, models: [] },
    defaultWorkspace: null, capabilities: { browserNativeAdapter: false, backgroundJobs: true },
  });
  const list = JSON.stringify([{ id: C, title: "基准", createdAt: "2025-01-01T00:00:00+00:00", updatedAt: "2025-01-01T00:00:00+00:00", isArchived: false, isPinned: false, kind: "user" }]);
  const messages = history(count);
  const server = createHttpServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const json = (body) => res.writeHead(200, { "content-type": "application/json" }).end(body);
    if (path === "/api/v1/bootstrap") return json(boot);
    if (path === "/api/v1/conversations") return json(list);
    if (path === "/api/v1/conversations/archived") return json("[]");
    if (path === `/api/v1/conversations/${C}/messages`) return json(messages);
    if (path === "/api/v1/runs/active") return json(JSON.stringify([C]));
    if (path === `/api/v1/conversations/${C}/turn-stage`) return json("null");
    if (/\/(permission-requests|interactions|pending-items|generated-files)$/.test(path)) return json("[]");
    if (path.startsWith("/api/")) return res.writeHead(404).end();
    const file = path.startsWith("/assets/") || path === "/favicon.svg" ? path : "/index.html";
    try {
      // The ".gz" beside a file where the browser accepts gzip, as the server sends it.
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

// The page's WebSocket replaced by one that opens at once and takes its frames from the bench.
function standInSocket() {
  class StandIn {
    constructor() {
      this.onopen = this.onclose = this.onerror = this.onmessage = null;
      window.__standIn = this;
      setTimeout(() => this.onopen?.({}), 0);
    }
    close() {}
    send() {}
  }
  window.WebSocket = StandIn;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function historyPaint(browser, distDir, count) {
  const server = await serveChat(distDir, count);
  const base = `http://127.0.0.1:${server.address().port}`;
  const times = [];
  for (let round = 0; round < 5; round += 1) {
    const page = await browser.newPage();
    await page.addInitScript(standInSocket);
    await page.goto(`${base}/c/${C}`);
    await page.waitForFunction(() => performance.getEntriesByName("tarvo:chat-painted").length > 0, null, { timeout: 60_000 });
    times.push(await page.evaluate(() => performance.getEntriesByName("tarvo:chat-painted")[0].startTime));
    await page.close();
  }
  server.close();
  return median(times);
}

async function stream(browser, distDir) {
  const server = await serveChat(distDir, 100);
  const base = `http://127.0.0.1:${server.address().port}`;
  const page = await browser.newPage();
  await page.addInitScript(standInSocket);
  await page.goto(`${base}/c/${C}`);
  await page.waitForFunction(() => performance.getEntriesByName("tarvo:chat-painted").length > 0 && window.__standIn, null, { timeout: 60_000 });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name)?.value ?? 0;
  const layoutsBefore = await metric("LayoutCount");
  const result = await page.evaluate(async () => {
    const longTasks = [];
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)));
    observer.observe({ type: "longtask", buffered: false });
    const frames = [];
    let running = true;
    const tick = (t) => {
      frames.push(t);
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    let seq = 1_000_000;
    const socket = window.__standIn;
    const send = (n) => {
      for (let i = 0; i < n; i += 1) {
        seq += 1;
        const delta = seq % 40 === 0 ? "\n\n" : seq % 97 === 0 ? "\n\n```js\nconst x = 1;\n```\n\n" : "字词 ";
        socket.onmessage({
          data: JSON.stringify({ version: "v1", eventId: `web-${seq}`, type: "streaming:delta", sessionId: "c-bench", runId: "r-bench", event: "streaming:delta", payload: { conversationId: "c-bench", runId: "r-bench", delta } }),
        });
      }
    };
    const start = performance.now();
    let sent = 0;
    await new Promise((done) => {
      const timer = setInterval(() => {
        const due = Math.min(50_000, Math.floor(((performance.now() - start) / 1000) * 5000));
        send(due - sent);
        sent = due;
        if (performance.now() - start >= 10_000) {
          clearInterval(timer);
          done(null);
        }
      }, 4);
    });
    running = false;
    observer.disconnect();
    const gaps = frames.slice(1).map((t, i) => t - frames[i]);
    const interval = gaps.slice().sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
    const scroller = document.querySelector('[data-testid="chat-scroll"]');
    const followed = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48;
    return { followed, sent, frames: frames.length, late: gaps.filter((g) => g > 2 * interval).length / Math.max(1, gaps.length), longest: Math.max(0, ...longTasks), interval };
  });
  const layouts = (await metric("LayoutCount")) - layoutsBefore;
  await page.close();
  server.close();
  return { ...result, layouts, layoutsPerFrame: layouts / Math.max(1, result.frames) };
}

export async function benchChat(browser, distDir, report) {
  const small = await historyPaint(browser, distDir, 100);
  const large = await historyPaint(browser, distDir, 10_000);
  const ratio = large / small;
  report("chat first paint", `100: ${small.toFixed(1)} ms, 10,000: ${large.toFixed(1)} ms, ratio ${ratio.toFixed(2)}`, "<= 3", ratio <= 3);
  const s = await stream(browser, distDir);
  report("stream long tasks", `${s.sent} deltas in 10 s, longest task ${s.longest.toFixed(1)} ms`, "<= 50 ms", s.longest <= 50);
  report("stream late frames", `${(s.late * 100).toFixed(1)} % of ${s.frames} frames over 2x ${s.interval.toFixed(1)} ms`, "<= 5 %", s.late <= 0.05);
  report("stream layouts per frame", `${s.layouts} layouts over ${s.frames} frames = ${s.layoutsPerFrame.toFixed(4)}`, "<= 1.05", s.layoutsPerFrame <= 1.05);
  report("stream followed at the bottom", String(s.followed), "required", s.followed);
}
