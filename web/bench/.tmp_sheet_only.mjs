import { execFileSync } from "node:child_process";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { benchSpreadsheet } from "./spreadsheet.mjs";
const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
try { await benchSpreadsheet(browser, webDir, (n, v, t, ok) => console.log(`${n}: ${v} (${t}) ${ok ? "holds" : "MISSED"}`)); } finally { await browser.close(); }
