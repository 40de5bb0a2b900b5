// The browser test step's own runner (e2e/run.mjs), run for real on small folders of test files: it finds
// its files by name under whichever Node.js runs it, fails saying so when it ran no test, and its report
// names a failed file as scripts/run-tests.sh reads it to run that file again.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const runner = fileURLToPath(new URL("./run.mjs", import.meta.url));
const roots = [];
after(() => {
  for (const root of roots) rmSync(root, { recursive: true, force: true });
});

const PASSING = 'import { test } from "node:test";\ntest("passes", () => {});\n';
const FAILING = 'import { test } from "node:test";\nimport assert from "node:assert/strict";\ntest("fails", () => { assert.equal(1, 2); });\n';
const EMPTY = "// holds no test\n";

// A folder laid out as web/ is: the runner in e2e/ beside the given files; run from that folder.
function runIn(files, args = [], jobs = "2") {
  const root = mkdtempSync(join(tmpdir(), "tarvo-e2e-runner-"));
  roots.push(root);
  mkdirSync(join(root, "e2e"));
  copyFileSync(runner, join(root, "e2e", "run.mjs"));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(root, "e2e", name), text);
  const env = { ...process.env, TARVO_E2E_JOBS: jobs };
  delete env.NODE_TEST_CONTEXT;
  const run = spawnSync(process.execPath, [join("e2e", "run.mjs"), ...args], { cwd: root, env, encoding: "utf8", timeout: 120_000 });
  return { root, status: run.status, out: run.stdout, err: run.stderr };
}

describe("the browser test runner", () => {
  const cases = [
    { name: "a folder without test files fails naming the folder", files: { "helper.mjs": EMPTY }, status: 1, err: /no test file \(\*\.test\.mjs\) in .*e2e/ },
    { name: "files that hold no test fail as a run of no test", files: { "a.test.mjs": EMPTY, "b.test.mjs": EMPTY }, status: 1, err: /ran no test in 2 files/ },
    { name: "every test file of the folder runs, and only those", files: { "a.test.mjs": PASSING, "b.test.mjs": PASSING, "helper.mjs": FAILING }, status: 0, out: /^# pass 2$/m, err: /2 passed of 2 in 2 files/ },
    { name: "a failed file is named where the retry looks for it", files: { "a.test.mjs": PASSING, "bad.test.mjs": FAILING }, status: 1, out: /location: '[^']*\/e2e\/bad[.]test[.]mjs/, err: /1 failed, 1 passed of 2 in 2 files/ },
    { name: "named files run alone", files: { "a.test.mjs": PASSING, "bad.test.mjs": FAILING }, args: ["e2e/a.test.mjs"], status: 0, err: /1 passed of 1 in 1 files/ },
    { name: "a named file that is not there fails", files: { "a.test.mjs": PASSING }, args: ["e2e/gone.test.mjs"], status: 1 },
    { name: "a number of files side by side that is no number is refused", files: { "a.test.mjs": PASSING }, jobs: "two", status: 1, err: /TARVO_E2E_JOBS .* not "two"/ },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const run = runIn(c.files, c.args, c.jobs);
      const shown = `stdout:\n${run.out}\nstderr:\n${run.err}`;
      assert.equal(run.status, c.status, shown);
      if (c.out) assert.match(run.out, c.out, shown);
      if (c.err) assert.match(run.err, c.err, shown);
    });
  }
});
