import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";
import { benchChat } from "./bench/chat.mjs";
const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
await benchChat(browser, "/work/wt/chatview/dist", (n, v, t, ok) => console.log(n, v, t, ok ? "ok" : "MISSED"));
await browser.close();
