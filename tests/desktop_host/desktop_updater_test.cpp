// The updater through the desktop window under Xvfb: the real program, its test page calling the updater
// commands over the bridge against the loopback update service (TARVO_UPDATER_BASE_URL), and the events
// the page receives. The program trusts the test build's key (minisign -G -W at configure time), and the
// package is signed with minisign -Sm.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/page_report_listener.h"
#include "support/test_home.h"
#include "support/update_fixture.h"
#include "support/xvfb.h"
#include "tarvo_build_paths.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Fault = test::UpdateFixture::Fault;

// The script runs in the program's web view and gathers each result and event in `out`, in the
// order they happen, then reports once at the end. Each step request tells the service which
// manifests to serve before the next command runs, and the awaits keep that order. Steps 0 to 3
// drive the update checks and step 4 the download. The first install runs against step 5, whose
// signature is wrong, and the second against step 4 again. PORT, SERVICE, PACKAGE and SIZE are
// filled in by the test.
constexpr const char* kPage = R"JS((async () => {
  const d = window.__TARVO_DESKTOP__;
  const out = [];
  const report = () => fetch("http://127.0.0.1:PORT/r?" + encodeURIComponent(JSON.stringify(out)), { mode: "no-cors" });
  const step = (n) => fetch("SERVICE/step?" + n, { mode: "no-cors" });
  async function call(cmd, args) {
    try { out.push([cmd, "ok", await d.invoke(cmd, args)]); } catch (e) { out.push([cmd, "err", e]); }
  }
  let progress = 0;
  d.listen("updater:download-progress", (p) => { progress += 1; if (p.downloaded === p.total) out.push(["progress-end", p]); });
  d.listen("updater:download-failed", (p) => out.push(["download-failed", p]));
  d.listen("updater:install-progress", (p) => out.push(["stage", p.current, p.stage]));
  for (let n = 0; n < 4; n++) { await step(n); await call("updater_check", { channel: "beta" }); }
  await step(4);
  await call("updater_download", { url: "PACKAGE", version: "1.3.0", expectedSize: SIZE });
  out.push(["progress-events", progress]);
  await call("updater_check_cache", { version: "1.3.0", expectedSize: SIZE, url: "PACKAGE" });
  await call("updater_download", { url: "file:///etc/passwd", version: "9.9.9", expectedSize: 10 });
  await step(5);
  await call("updater_install_cached", { version: "1.3.0", source: "stable" });
  await step(4);
  await call("updater_install_cached", { version: "1.3.0", source: "stable" });
  out.push(["ready"]);
  await report();
})();)JS";

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs a tool and returns its standard output. A failed start or a non-zero exit is recorded as a
// test failure without stopping the test, because the fatal assertions cannot be used in a
// function that returns a value.
std::string run_ok(Command command) {
  auto out = command.output({}, {.deadline = 60s});
  if (!out || out->status.code != 0) ADD_FAILURE() << (out ? out->err : out.error().full_text());
  return out ? out->out : "";
}

TEST(DesktopUpdater, CheckDownloadAndInstallThroughTheWindow) {
  const fs::path key_dir = TARVO_UPDATER_TEST_KEY_DIR;
  // The folder is empty when the build made no key; without one no package can be signed, so the
  // test stops here.
  ASSERT_FALSE(key_dir.empty()) << "no test signing key (minisign was not found at configure time)";
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path tarvo_home = dir.path() / "tarvo-home";
  // The program folder sits one level down in "app", because the install keeps the replaced folder
  // beside it as "tarvo.old".
  const fs::path install_dir = dir.path() / "app" / "tarvo";
  testing::write_text_file(install_dir / "tarvo", "old program");

  // The package: a program folder packed with tar, signed with minisign; and the same bytes with one more.
  testing::write_text_file(dir.path() / "new" / "tarvo", "new program " + std::string(200'000, 'x'));
  testing::write_text_file(dir.path() / "new" / "resources" / "notes.txt", "1.3.0");
  const fs::path package = dir.path() / "tarvo-1.3.0.tar.gz";
  // Packing "." from inside the folder makes the archive's entries relative to it, so
  // "resources/notes.txt" lands directly under the install folder.
  run_ok(Command("tar").args({"-czf", package.string(), "-C", (dir.path() / "new").string(), "."}));
  run_ok(Command("minisign").args({"-Sm", package.string(), "-s", (key_dir / "minisign.key").string()}));
  const std::string bytes = testing::read_text_file(package);
  // The manifest carries the whole signature file as base64, not just the signature line in it.
  const std::string good = base64_encode(testing::read_text_file(package.string() + ".minisig"));
  // The second signature is made with the same key over the package plus one byte. It is well
  // formed and from the right key, so only the comparison with the package's content can refuse
  // it.
  testing::write_text_file(dir.path() / "other.bin", bytes + "x");
  run_ok(Command("minisign")
             .args({"-Sm", (dir.path() / "other.bin").string(), "-s", (key_dir / "minisign.key").string()}));
  const std::string bad = base64_encode(testing::read_text_file(dir.path() / "other.bin.minisig"));

  test::UpdateFixture service;
  service.set_package("tarvo-1.3.0.tar.gz", bytes);
  // One fault is scripted, so the first request is cut and the second is served to its end.
  service.script_faults("tarvo-1.3.0.tar.gz", {Fault::cut_at_40_percent});
  const std::string package_url = service.package_url("tarvo-1.3.0.tar.gz");
  auto offer = [&](const char* version, const std::string& signature) {
    return test::UpdateFixture::manifest(version, package_url, signature);
  };
  // What the service answers for the stable and the beta manifest while the page is at one step.
  struct Step {
    int stable_status;
    std::string stable;
    int beta_status;
    std::string beta;
  };
  // The index is the number the page sends. Step 0 offers a beta newer than stable 1.2.0, so beta
  // wins. In step 1 1.3.0-beta.2 ranks below 1.3.0, and in step 2 both are equal, so stable wins
  // twice. Step 3 has no stable release and a failing beta. Steps 4 and 5 differ in the stable
  // signature alone, which decides the two installs.
  const std::vector<Step> steps = {
      {200, offer("1.2.0", good), 200, offer("1.3.0-beta.1", good)},
      {200, offer("1.3.0", good), 200, offer("1.3.0-beta.2", good)},
      {200, offer("1.3.0", good), 200, offer("1.3.0", good)},
      {204, "", 500, "broken"},
      {200, offer("1.3.0", good), 404, ""},
      {200, offer("1.3.0", bad), 404, ""},
  };
  // Guards `current`, which the step route writes and the manifest routes read.
  std::mutex mutex;
  std::size_t current = 0;
  service.server().route("GET", "/step", [&](const test::TestRequest& r, test::TestExchange& ex) {
    {
      std::lock_guard lock(mutex);
      // The query is the bare step number, as in "/step?3".
      current = std::stoul(r.query);
    }
    ex.respond(200, "ok");
  });
  auto manifest = [&](bool beta) {
    // `beta` is copied because the parameter ends when the outer call returns, while the handler
    // is kept by the server; the step table and counter are shared by reference.
    return [&, beta](const test::TestRequest&, test::TestExchange& ex) {
      Step s;
      {
        // The step is copied under the lock and answered after it is released, so a slow reply
        // does not hold up a step change.
        std::lock_guard lock(mutex);
        s = steps.at(current);
      }
      net::HttpHeaders json{{"Content-Type", "application/json"}};
      if (beta)
        ex.respond(s.beta_status, s.beta, json);
      else
        ex.respond(s.stable_status, s.stable, json);
    };
  };
  service.server().route("GET", "/tarvo/update.json", manifest(false));
  service.server().route("GET", "/tarvo/beta/update.json", manifest(true));

  testing::PageReportListener reports;
  // The replacement is case-sensitive, so PORT leaves `report` alone and SIZE leaves
  // `expectedSize` alone.
  std::string page = replace_all(kPage, "PORT", std::to_string(reports.port()));
  page = replace_all(page, "SERVICE", service.base_url());
  page = replace_all(page, "PACKAGE", package_url);
  page = replace_all(page, "SIZE", std::to_string(bytes.size()));
  testing::write_text_file(
      dir.path() / "page" / "index.html",
      "<!doctype html><html><head><script src=\"page.js\"></script></head><body></body></html>");
  testing::write_text_file(dir.path() / "page" / "page.js", page);
  const std::string tarvo = std::string(TARVO_BIN_DIR) + "/tarvo";
  // The program gets its own virtual display and its own session bus, with homes, page, update
  // service and install folder all inside this test's reach.
  auto program = Command("xvfb-run")
                     .args(tarvo::testing::xvfb_run_args())
                     .args({"dbus-run-session", "--", tarvo})
                     .env("HOME", home.string())
                     .env("TARVO_HOME", tarvo_home.string())
                     .env("XDG_DATA_HOME", (home / ".local" / "share").string())
                     .env("VOSTRAND_RUNTIME_MANIFEST_URL", tarvo::test::kNoOutsideRuntimeManifest)
                     .env("TARVO_DESKTOP_WEB_DIST", (dir.path() / "page").string())
                     .env("TARVO_UPDATER_BASE_URL", service.base_url())
                     .env("TARVO_UPDATER_INSTALL_DIR", install_dir.string())
                     .env("UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0")
                     .set_stdin(Stdio::discard)
                     .set_stdout(Stdio::discard)
                     .set_stderr(Stdio::discard)
                     .spawn();
  ASSERT_TRUE(program) << program.error().full_text();
  // The quotes are part of the search: the entry ["ready"] is pushed last, so a report that holds
  // it has every result.
  const std::string ready = reports.wait_for("\"ready\"", 240s);
  // The program is ended before the report is checked, so a failed check leaves nothing running,
  // and its files are read below once it has stopped.
  ASSERT_TRUE(tarvo::testing::end_session_tree(*program));
  (void)program->wait();
  ASSERT_FALSE(ready.empty()) << "the page reported nothing";

  // The check: beta only when strictly newer than stable; a 204 stable with a failing beta is null.
  auto has = [&](const std::string& part) { return ready.find(part) != std::string::npos; };
  // The four results are matched as one unbroken text, which checks their order as well as their
  // content.
  EXPECT_TRUE(has(R"(["updater_check","ok",{"version":"1.3.0-beta.1","body":null,"url":")" + package_url +
                  R"(","source":"beta"}],["updater_check","ok",{"version":"1.3.0","body":null,"url":")" +
                  package_url +
                  R"(","source":"stable"}],["updater_check","ok",{"version":"1.3.0","body":null,"url":")" +
                  package_url + R"(","source":"stable"}],["updater_check","ok",null])"))
      << ready;
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(home / ".vostrand" / "logs"))
    if (e.is_regular_file()) logs += testing::read_text_file(e.path());
  // A failed beta manifest does not fail the check, so the log is the place where step 3's status
  // 500 can be seen.
  EXPECT_NE(
      logs.find(
          "[updater_check] beta manifest unavailable: Could not fetch a valid release JSON from the remote"),
      std::string::npos);

  // The download: cut at 40 %, resumed after the 2 s wait from where the file ended.
  const auto requests = service.package_requests("tarvo-1.3.0.tar.gz");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "");
  // The second request asks for the rest from the cut, in whole bytes: a package of 1001 bytes is
  // cut at 400 and resumed with "bytes=400-".
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(bytes.size() * 40 / 100) + "-");
  EXPECT_NE(logs.find("[updater] sleeping 2s before retry attempt 1"), std::string::npos);
  const std::string size = std::to_string(bytes.size());
  EXPECT_TRUE(has(R"(["updater_download","ok",null])")) << ready;
  EXPECT_TRUE(has(R"(["updater_check_cache","ok",{"status":"complete","downloaded_size":)" + size + "}]"))
      << ready;
  // The stored record must agree with what the page was told: the full size, marked complete.
  const std::string meta = testing::read_text_file(tarvo_home / "global" / "updater" / "meta.json");
  EXPECT_NE(meta.find("\"downloaded_size\": " + size), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"complete\": true"), std::string::npos) << meta;
  // A file address fails at once and writes nothing.
  EXPECT_TRUE(
      has(R"(["download-failed",{"version":"9.9.9","error":"unsupported package address scheme `file`)"))
      << ready;
  EXPECT_FALSE(fs::exists(tarvo_home / "global" / "updater" / "9.9.9.tar.gz"));

  // The install: a signature over other bytes stops after stage 2 and changes nothing; the good one
  // goes through the four stages and puts the new folder in place.
  EXPECT_TRUE(has(
      R"(["stage",1,"preparing"],["stage",2,"verifying"],["updater_install_cached","err","signature verification failed)"))
      << ready;
  // The same cached package installs now, with no new download, so the refused signature must have
  // left it in place.
  EXPECT_TRUE(has(
      R"(["stage",1,"preparing"],["stage",2,"verifying"],["stage",3,"installing"],["stage",4,"finishing"],["updater_install_cached","ok",null])"))
      << ready;
  // The new folder is checked by a file the old one lacked, and the old program must survive in
  // the folder set aside.
  EXPECT_EQ(testing::read_text_file(install_dir / "resources" / "notes.txt"), "1.3.0");
  EXPECT_EQ(testing::read_text_file(install_dir.parent_path() / "tarvo.old" / "tarvo"), "old program");
}

}  // namespace
}  // namespace tarvo::platform
