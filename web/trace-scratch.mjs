import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";
import { serveChat } from "./bench/chat.mjs";
const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
const server = await serveChat("/work/wt/chatview/dist", 100);
const page = await browser.newPage();
await page.addInitScript(() => { class S { constructor(){ this.onopen=this.onclose=this.onerror=this.onmessage=null; window.__standIn=this; setTimeout(()=>this.onopen?.({}),0);} close(){} send(){} } window.WebSocket = S; });
await page.goto(`http://127.0.0.1:${server.address().port}/c/c-bench`);
await page.waitForFunction(() => performance.getEntriesByName("tarvo:chat-painted").length > 0 && window.__standIn, null, { timeout: 60000 });
await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] });
await page.evaluate(async () => {
  let seq = 1000000; const socket = window.__standIn; const start = performance.now(); let sent = 0;
  await new Promise((done) => { const timer = setInterval(() => { const due = Math.floor(((performance.now() - start) / 1000) * 5000);
    for (; sent < due; sent++) { seq++; const delta = seq % 40 === 0 ? "\n\n" : "字词 ";
      socket.onmessage({ data: JSON.stringify({ version: "v1", eventId: `web-${seq}`, type: "streaming:delta", sessionId: "c-bench", runId: "r-bench", event: "streaming:delta", payload: { conversationId: "c-bench", runId: "r-bench", delta } }) }); }
    if (performance.now() - start >= 5000) { clearInterval(timer); done(); } }, 4); });
});
const buf = await browser.stopTracing();
const events = JSON.parse(buf.toString()).traceEvents;
const sum = new Map();
for (const e of events) if (e.ph === "X" && e.dur) sum.set(e.name, (sum.get(e.name) ?? 0) + e.dur);
console.log([...sum].sort((a, b) => b[1] - a[1]).slice(0, 22).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join("\n"));
await browser.close(); server.close();
