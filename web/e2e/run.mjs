// Runs the browser test files of this folder, or the files named on the command line, with Node's test
// runner, naming each file: given a folder, Node.js 20 searches it while Node.js 22 loads it as a module and
// runs nothing. The run fails, and says so, when it ran no test: a step that found nothing to run is no pass.
//
//   node e2e/run.mjs [FILE ...]      TARVO_E2E_JOBS files side by side (4 unless set)
//
// The report is TAP whatever the terminal: scripts/run-tests.sh finds the files to run again in its
// "location:" lines, and this runner reads its closing "# tests" and "# pass" lines.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const named = process.argv.slice(2);
let files;
try {
  files = named.length > 0 ? named : readdirSync(here).filter((n) => n.endsWith(".test.mjs")).sort().map((n) => path.join(here, n));
} catch (error) {
  console.error(`browser tests: cannot list ${here}: ${error.message}`);
  process.exit(1);
}
if (files.length === 0) {
  console.error(`browser tests: no test file (*.test.mjs) in ${here}`);
  process.exit(1);
}
const jobs = process.env.TARVO_E2E_JOBS || "4";
if (!/^[1-9]\d*$/.test(jobs)) {
  console.error(`browser tests: TARVO_E2E_JOBS is the number of files side by side, a whole number from 1 on, not "${jobs}"`);
  process.exit(1);
}

// Every file drives a Chromium: without one the run says once what to install or set, rather than each file
// failing on its own (the harness says the same to a file run alone).
const chromiumNamed = process.env.CHROMIUM_PATH;
let chromium = chromiumNamed ?? "";
if (!chromiumNamed) {
  try {
    chromium = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    chromium = "";
  }
}
if (!chromium || !existsSync(chromium)) {
  console.error(chromiumNamed ? `browser tests: CHROMIUM_PATH names ${chromiumNamed}, which is not there; set it to a Chromium program or unset it to use Debian's chromium` : "browser tests: no chromium on PATH: install Debian's chromium (apt-get install chromium) or set CHROMIUM_PATH to a Chromium program");
  process.exit(1);
}

// A runner started from inside another test run would report to that run instead of printing its report.
const env = { ...process.env };
delete env.NODE_TEST_CONTEXT;
const child = spawn(process.execPath, ["--test", `--test-concurrency=${jobs}`, "--test-reporter=tap", ...files], {
  env,
  stdio: ["inherit", "pipe", "inherit"],
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => child.kill(signal));

// A file that holds no test is reported as one passing test named by the file: those are no test run.
const fileNames = new Set(files.flatMap((f) => [f, path.resolve(f)]));
const totals = {};
let emptyFiles = 0;
let partial = "";
function read(line) {
  const total = /^# (tests|pass|fail|skipped|todo|cancelled) (\d+)\s*$/.exec(line);
  if (total) totals[total[1]] = Number(total[2]);
  const top = /^ok \d+ - (.*)$/.exec(line);
  if (top && fileNames.has(top[1])) emptyFiles++;
}
child.stdout.on("data", (chunk) => {
  process.stdout.write(chunk);
  const lines = (partial + chunk.toString("utf8")).split("\n");
  partial = lines.pop() ?? "";
  for (const line of lines) read(line);
});
child.on("error", (error) => {
  console.error(`browser tests: could not start ${process.execPath}: ${error.message}`);
  process.exit(1);
});
child.on("close", (code, signal) => {
  read(partial);
  const ran = Math.max(0, (totals.pass ?? 0) - emptyFiles);
  const tests = Math.max(0, (totals.tests ?? 0) - emptyFiles);
  if (totals.tests === undefined) {
    console.error(`browser tests: the test runner ended (${signal ?? `exit ${code}`}) without its summary; ${files.length} files were given`);
    process.exit(code || 1);
  }
  if (ran === 0 && (totals.fail ?? 0) === 0) {
    console.error(`browser tests: ran no test in ${files.length} files (# tests ${totals.tests}, # pass ${totals.pass ?? 0}, ${emptyFiles} files without a test)`);
    process.exit(1);
  }
  if (code !== 0 || signal) {
    console.error(`browser tests: ${totals.fail ?? 0} failed, ${ran} passed of ${tests} in ${files.length} files`);
    process.exit(code || 1);
  }
  console.error(`browser tests: ${ran} passed of ${tests} in ${files.length} files`);
});
