// A wide Markdown table and a long line of code scroll sideways inside their own box at every width:
// their numbers stay whole, the last column can be scrolled into view, and the page itself never scrolls
// sideways.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ensureOutputDir, openNewConversation, signedInPage, until, useStack } from "./harness.mjs";
import { completed, started, text } from "./gateway_events.mjs";

const SECOND = 1000;
let cloud;
let server;
let browser;

useStack({ runtimes: true }, (s) => ({ cloud, server, browser } = s));

const COLUMNS = 12;
const head = `| 地区 | ${Array.from({ length: COLUMNS - 1 }, (_, i) => `${i + 1}月销售额`).join(" | ")} |`;
const rule = `|${" --- |".repeat(COLUMNS)}`;
const row = (name, base) => `| ${name} | ${Array.from({ length: COLUMNS - 1 }, (_, i) => (base + i * 1111.11).toFixed(2)).join(" | ")} |`;
const LAST = (2000 + (COLUMNS - 2) * 1111.11).toFixed(2);
const TABLE = [head, rule, row("华东", 1234567.89), row("华南", 2000)].join("\n");
const CODE = "```js\nconst total = [" + Array.from({ length: 40 }, (_, i) => i * 1000).join(", ") + "].reduce((a, b) => a + b, 0);\n```";
const ANSWER = `各地区的销售额如下：\n\n${TABLE}\n\n汇总的代码：\n\n${CODE}\n`;

describe("wide content in an answer", () => {
  test("a wide table and a long code line scroll sideways in their own box at 1280, 1024 and 390 px", async () => {
    await cloud.control("/__control/gateway", { events: [started(), text(ANSWER), completed()] });
    const { context, page, problems } = await signedInPage(browser, server);
    await openNewConversation(page);
    await page.getByTestId("composer").fill("按地区列出每月销售额");
    await page.getByTestId("composer").press("Enter");
    const box = page.locator("article.msg-assistant .table-scroll").first();
    await box.waitFor({ timeout: 60 * SECOND });
    for (const [width, height] of [
      [1280, 800],
      [1024, 768],
      [390, 844],
    ]) {
      await page.setViewportSize({ width, height });
      await box.scrollIntoViewIfNeeded();
      const facts = await box.evaluate((el, last) => {
        el.scrollLeft = 0;
        const cells = [...el.querySelectorAll("td")];
        const lineHeight = parseFloat(getComputedStyle(cells[1]).lineHeight) || 22;
        const lastCell = cells.find((c) => c.textContent === last);
        const before = lastCell.getBoundingClientRect().right > el.getBoundingClientRect().right;
        el.scrollLeft = el.scrollWidth;
        const boxRect = el.getBoundingClientRect();
        const lastRect = lastCell.getBoundingClientRect();
        const pre = el.closest("article").querySelector("pre");
        return {
          scrolls: el.scrollWidth > el.clientWidth + 10,
          lastHiddenFirst: before,
          lastShownAfter: lastRect.right <= boxRect.right + 1 && lastRect.left >= boxRect.left - 1,
          // A number on one line: its cell's text is one line high.
          wholeNumbers: cells.every((c) => c.getBoundingClientRect().height <= lineHeight * 1.6 + 10),
          narrowest: Math.min(...cells.map((c) => c.getBoundingClientRect().width)),
          preScrolls: pre.scrollWidth > pre.clientWidth,
          pageScrolls: document.scrollingElement.scrollWidth > window.innerWidth,
        };
      }, LAST);
      assert.equal(facts.scrolls, true, `the table's box scrolls sideways at ${width} px`);
      assert.equal(facts.lastHiddenFirst, true, `the last column lies beyond the box at first at ${width} px`);
      assert.equal(facts.lastShownAfter, true, `scrolling the box shows the last column at ${width} px`);
      assert.equal(facts.wholeNumbers, true, `no number breaks over lines at ${width} px`);
      assert.ok(facts.narrowest >= 48, `no cell is squeezed (narrowest ${facts.narrowest} px) at ${width} px`);
      assert.equal(facts.preScrolls, true, `the long code line scrolls in its own box at ${width} px`);
      assert.equal(facts.pageScrolls, false, `the page itself does not scroll sideways at ${width} px`);
      await box.evaluate((el) => (el.scrollLeft = 0));
      await page.screenshot({ path: join(ensureOutputDir(), `wide-table-${width}.png`) });
    }
    // The box takes the keyboard's arrows too.
    await page.setViewportSize({ width: 1024, height: 768 });
    await box.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await until(async () => (await box.evaluate((el) => el.scrollLeft)) > 0, 5 * SECOND, "the arrow keys to scroll the focused table");
    assert.deepEqual(problems, [], "no console or page errors");
    await context.close();
  });
});
