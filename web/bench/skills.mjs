// Speed check of the skills screen, run from run.mjs: the installed list of 500 skills painted within
// 50 ms of the screen being opened (its code already loaded by a first visit; the list is virtualised).
import { createServer as createHttpServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join } from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml" };
const SOURCES = ["user", "global", "tenant", "agentGlobal"];

function skills(n) {
  return Array.from({ length: n }, (_, i) => ({
    category: i % 3 === 0 ? "writing" : null,
    description: `第 ${i} 个技能：把材料整理成结构清楚的文档，附带示例与检查清单。`,
    displayName: `技能 ${String(i).padStart(3, "0")}`,
    displayNameEn: null,
    enabled: i % 5 !== 0,
    icon: null,
    id: `/home/bench/.vostrand/skills/skill-${i}`,
    invocable: true,
    packageId: `skill-${i}`,
    readOnly: false,
    shortDescriptionEn: null,
    source: SOURCES[i % SOURCES.length],
    toggleable: SOURCES[i % SOURCES.length] !== "agentGlobal",
    triggerText: `/skill-${i}`,
    updatedAt: "2026-12-30T18:40:27.918037566+00:00",
    version: "1.0.0",
  }));
}

function serveSkills(distDir, count) {
  const boot = JSON.stringify({
    apiVersion: "v1", eventVersion: "v1", appVersion: "bench",
    auth: { loggedIn: true, user: { id: 1, name: "Bench", username: "bench", role: "member" }, tenant: null, models: [] },
    defaultWorkspace: null, capabilities: { browserNativeAdapter: false, backgroundJobs: true },
  });
  const list = JSON.stringify(skills(count));
  const server = createHttpServer(async (req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const json = (body) => res.writeHead(200, { "content-type": "application/json" }).end(body);
    if (path === "/api/v1/bootstrap") return json(boot);
    if (path === "/api/v1/conversations" || path === "/api/v1/conversations/archived") return json("[]");
    if (path === "/api/v1/skills") return json(list);
    if (path.startsWith("/api/")) return res.writeHead(404).end();
    const file = path.startsWith("/assets/") || path === "/favicon.svg" ? path : "/index.html";
    try {
      const type = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (/\bgzip\b/.test(req.headers["accept-encoding"] ?? "")) {
        const packed = await readFile(join(distDir, `${file}.gz`)).catch(() => null);
        if (packed) return res.writeHead(200, { ...type, "content-encoding": "gzip" }).end(packed);
      }
      res.writeHead(200, type).end(await readFile(join(distDir, file)));
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r(server)));
}

export async function benchSkills(browser, distDir, report) {
  const COUNT = 500;
  const server = await serveSkills(distDir, COUNT);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const button = page.getByRole("button", { name: "技能", exact: true }).first();
    await button.waitFor({ timeout: 60_000 });
    const times = [];
    for (let round = 0; round < 6; round += 1) {
      const ms = await page.evaluate(async () => {
        performance.clearMarks("tarvo:skills-painted");
        const open = [...document.querySelectorAll(".topbar-screens button")].find((b) => b.textContent === "技能");
        const t0 = performance.now();
        open.click();
        for (let i = 0; i < 3000 && performance.getEntriesByName("tarvo:skills-painted").length === 0; i += 1) await new Promise((r) => setTimeout(r, 1));
        const mark = performance.getEntriesByName("tarvo:skills-painted")[0];
        return mark ? mark.startTime - t0 : Infinity;
      });
      const rows = await page.getByTestId("skill-row").count();
      if (rows === 0 || rows >= COUNT) throw new Error(`the skills list showed ${rows} rows: not virtualised or empty`);
      // The first round loads the screen's code; the later ones measure the screen itself.
      if (round > 0) times.push(ms);
      await page.getByRole("button", { name: "返回对话" }).click();
      await page.getByTestId("skills-view").waitFor({ state: "detached" });
    }
    const sorted = times.slice().sort((a, b) => a - b);
    const ms = sorted[Math.floor(sorted.length / 2)];
    report("skills list first paint at 500", `${ms.toFixed(1)} ms`, "<= 50 ms", ms <= 50);
    await page.close();
  } finally {
    server.close();
  }
}
