/*
 * Tests the life of a template snapshot: parsing and writing its JSON, choosing the greatest
 * cached version, stamping a copy with a manifest into an employee's folder, reading that copy
 * back, and downloading a snapshot over HTTP. The file format tests come first because the digests
 * depend on it: the stamped text is hashed, and the same hash goes into the manifest and the
 * returned reference. Stamping tests share a fixture with a cache and an employees folder, and the
 * download test runs a local server and an async runtime. Failures are checked by their exact
 * message or its start, or by the logged warning when the call only answers with nothing.
 */
#include "runtime/employee/template_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/path_text.h"
#include "common/sha256.h"
#include "runtime/employee/template_fetch.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// The exact text expected for a snapshot with just its three required members. Missing texts are
// written as empty strings, lists as [], the flag as false and free values as null. Member order,
// two-space indentation and the absence of a final newline are all part of the comparison.
constexpr std::string_view kMinimalWritten = R"({
  "templateId": "tpl",
  "version": "1.0",
  "name": "写手",
  "avatar": "",
  "role": "",
  "description": "",
  "badge": "",
  "displayI18n": null,
  "promptI18n": null,
  "schemaI18n": null,
  "systemPromptExtra": "",
  "toolWhitelist": [],
  "cron": "",
  "defaultSkillId": "",
  "skillIds": [],
  "requiresDingtalk": false,
  "requiresAttachment": null,
  "resourceConfigSchema": null,
  "resourceConfigUi": null
})";

// Produces a valid snapshot whose compact layout differs from what the writer gives, so the bytes
// of a cached file and of its stamped copy are not the same.
std::string snapshot_json(const std::string& id, const std::string& version) {
  return R"({"templateId":")" + id + R"(","version":")" + version + R"(","name":"n"})";
}

// Each member is written even when the input left it out, and the written text reads back as an
// equal snapshot.
TEST(TemplateSnapshotFile, MinimalSnapshotWritesAllNineteenMembers) {
  // The input also has white space around it, members in another order and an unknown nested
  // member. None of these is an error, and the unknown member does not reach the output.
  auto snapshot = deserialize_TemplateSnapshot(
      "\r\n\t {\"name\": \"写手\", \"version\": \"1.0\", \"templateId\": \"tpl\", \"extra\": {\"deep\": "
      "[1]}} ");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(template_snapshot_text(*snapshot), kMinimalWritten);
  auto again = deserialize_TemplateSnapshot(kMinimalWritten);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *snapshot);
}

// Covers the details of the written form that a digest would notice: escapes, key order,
// indentation and the end of the text.
TEST(TemplateSnapshotFile, TextsAndFreeValuesAreWrittenByteForByte) {
  // These are raw strings, so the backslashes are JSON escapes for the reader to decode and not
  // C++ ones.
  auto snapshot = deserialize_TemplateSnapshot(
      R"({"templateId":"t","version":"1","name":"a\"b\\c\b\t\n\f\r\u0001\u001f/中",)"
      R"("displayI18n":{"zh-CN":{"name":"写手"},"en":{"name":"Writer"}},)"
      R"("requiresAttachment":{"max":3,"min":1,"accept":[".pdf"]},"requiresDingtalk":true,"skillIds":["s1","s2"]})");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  const std::string text = template_snapshot_text(*snapshot);
  EXPECT_NE(text.find(R"("name": "a\"b\\c\b\t\n\f\r\u0001\u001f/中",)"), std::string::npos) << text;
  // Keys inside free values are sorted, so en comes before zh-CN although the input has them the
  // other way round.
  EXPECT_NE(text.find("\"displayI18n\": {\n    \"en\": {\n      \"name\": \"Writer\"\n    },\n    \"zh-CN\""),
            std::string::npos)
      << text;
  // Sorted in the same way: the input order max, min, accept becomes accept, max, min.
  EXPECT_NE(text.find("\"requiresAttachment\": {\n    \"accept\": [\n      \".pdf\"\n    ],\n    \"max\": "
                      "3,\n    \"min\": 1\n  },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"skillIds\": [\n    \"s1\",\n    \"s2\"\n  ],"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  // This member takes any JSON value, so a plain true is kept as it is, just like the object
  // above.
  auto flag = deserialize_TemplateSnapshot(
      R"({"templateId":"t","version":"1","name":"n","requiresAttachment":true})");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->requires_attachment, true);
}

// Lists input that the two readers refuse, along with the start of each message.
TEST(TemplateSnapshotFile, ReadersRefuseWhatTheFormsForbid) {
  // The flag picks the reader, manifest or snapshot. Only the start of the message is compared, so
  // a case need not spell out what follows it.
  struct Case {
    bool manifest;
    std::string text;
    std::string error_start;
  };
  // Leaving badge out is fine, but giving it as null is not. Arrays are read by position, so
  // ["t","1"] fails for lack of a name and not for being an array. Text after the closing brace
  // and a second version member are errors too.
  const std::vector<Case> cases = {
      {false, R"({"templateId":"t","version":"1"})", "missing field `name`"},
      {false, R"({"name":"n"})", "missing field `templateId`"},
      {false, R"({"templateId":"t","version":"1","version":"2","name":"n"})", "duplicate field `version`"},
      {false, R"({"templateId":"t","version":"1","name":"n","badge":null})",
       "invalid type: null, expected a string"},
      {false, R"({"templateId":"t","version":"1","name":"n","requiresDingtalk":"yes"})", "invalid type"},
      {false, R"(["t","1"])", "invalid length 2, expected struct TemplateSnapshot with 19 elements"},
      {false, "5", "invalid type: integer `5`, expected struct TemplateSnapshot"},
      {false, R"({"templateId":"t","version":"1","name":"n"} {})", "trailing characters"},
      {false, " \n", "EOF while parsing"},
      {true, R"({"templateId":"t","version":"1","sha256":"x","source":"cache"})",
       "missing field `downloadedAt`"},
      {true, R"(["t","1","x","cache"])",
       "invalid length 4, expected struct TemplateManifest with 5 elements"},
      {true, R"({"templateId":"t","version":"1","sha256":"x","source":"cache","downloadedAt":"soon"})",
       "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.manifest) {
      auto m = deserialize_TemplateManifest(c.text);
      ASSERT_FALSE(m) << c.text;
      error = m.error().message();
    } else {
      auto s = deserialize_TemplateSnapshot(c.text);
      ASSERT_FALSE(s) << c.text;
      error = s.error().message();
    }
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.text << ": " << error;
  }
  // Three elements reach as far as name, the last required member, and the remaining ones take
  // their defaults.
  EXPECT_TRUE(deserialize_TemplateSnapshot(R"(["t","1","n"])"));
  // Times are normalised when written: 09:00:00.25 at +08:00 becomes 01:00:00.250Z, moved back
  // eight hours to UTC and padded to milliseconds.
  auto manifest = deserialize_TemplateManifest(R"(["t","1","ab","cache","2026-05-07T09:00:00.25+08:00"])");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_NE(template_manifest_text(*manifest).find(R"("downloadedAt": "2026-05-07T01:00:00.250Z")"),
            std::string::npos);
}

// The text goes to a sibling named after the target plus .tmp and is then renamed, so the target
// never holds half of a new text. The cases are a new file, a replacement, and a failure of each
// step.
TEST(TemplateSnapshotFile, AtomicWriteGoesThroughItsTemporarySibling) {
  testing::TempDir tmp;
  const fs::path target = tmp.path() / "template.json";
  ASSERT_TRUE(write_template_snapshot_file(target, "one"));
  ASSERT_TRUE(write_template_snapshot_file(target, "two"));
  EXPECT_EQ(read_text_file(target), "two");
  // Listing the folder shows that no temporary file is left after a success.
  EXPECT_EQ(testing::list_dir(tmp.path()), std::vector<std::string>{"template.json"});

  // The suffix is added to the whole name, so a target without an extension works as well.
  const fs::path plain = tmp.path() / "plain";
  ASSERT_TRUE(write_template_snapshot_file(plain, "x"));
  EXPECT_EQ(testing::list_dir(tmp.path()), (std::vector<std::string>{"plain", "template.json"}));

  // The writer does not create the parent folder. Writing the temporary file fails, and the error
  // names that file and not the target.
  const fs::path missing = tmp.path() / "absent" / "template.json";
  auto st = write_template_snapshot_file(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writing " + missing.string() + ".tmp");
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  const fs::path blocked = tmp.path() / "blocked.json";
  // A folder that is not empty cannot be replaced by a file. The write therefore succeeds and the
  // rename fails, which leaves the new text in the .tmp file.
  fs::create_directories(blocked / "held");
  st = write_template_snapshot_file(blocked, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "renaming " + blocked.string() + ".tmp");
  EXPECT_EQ(read_text_file(tmp.path() / "blocked.json.tmp"), "x");
}

// Holds a template cache and an employees folder in one temporary folder, and builds the few
// inputs that stamping needs. Neither folder exists until a test or the code creates it.
class TemplateStamping : public ::testing::Test {
 protected:
  fs::path cache() const { return tmp_.path() / "employee-templates-cache"; }
  fs::path employees() const { return tmp_.path() / "employees"; }
  // Puts a file into the cache folder of tpl. The caller gives the full name with its extension,
  // so a test can also add files that stamping should pass over.
  void cache_file(const std::string& name, const std::string& text) {
    write_text_file(cache() / safe_path_segment("tpl") / name, text);
  }
  // Only the employee id, which names the target folder, and the template id are set. Passing
  // nullopt describes an employee without a template.
  EmployeeRecord record(std::optional<std::string> template_id = "tpl") const {
    EmployeeRecord r;
    r.id = "emp-1";
    r.template_id = std::move(template_id);
    return r;
  }
  testing::TempDir tmp_;
};

// Safe segments decide where a file lies, and the version order decides which file is stamped.
TEST_F(TemplateStamping, SafeSegmentsAndVersionOrder) {
  // Reserved device names get an underscore in any letter case and also before an extension, so
  // con.backup changes while COM0 and CONSOLE do not. Names that are empty or end in a dot are
  // prefixed too. Other characters are encoded per UTF-8 byte, so 写 gives three escapes.
  for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{{"CON", "_CON"},
                                                                                {"con.backup", "_con.backup"},
                                                                                {"Lpt9", "_Lpt9"},
                                                                                {"COM0", "COM0"},
                                                                                {"CONSOLE", "CONSOLE"},
                                                                                {"a/b", "a%2Fb"},
                                                                                {".", "_."},
                                                                                {"..", "_.."},
                                                                                {"", "_"},
                                                                                {"v1.", "_v1."},
                                                                                {"a b", "a%20b"},
                                                                                {"1.0", "1.0"},
                                                                                {"写", "%E5%86%99"},
                                                                                {"x~_-.y", "x~_-.y"}})
    EXPECT_EQ(safe_path_segment(text), expected) << text;
  EXPECT_EQ(percent_encode_segment("a\\b:c"), "a%5Cb%3Ac");
  // In each pair the first is the greater. Numeric parts compare as numbers, so 10 beats 9 and 010
  // beats 9, and an additional part wins over none. Parts with letters come out in text order, so
  // rc2 is above rc10 because '2' follows '1'.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{{"1.10.0", "1.9.0"},
                                                                      {"1.2.0", "1.2"},
                                                                      {"2", "10-beta"},
                                                                      {"1.0.0-rc2", "1.0.0-rc10"},
                                                                      {"1.010", "1.9"}})
    EXPECT_TRUE(compare_template_versions(a, b) > 0) << a << " > " << b;
  // Leading zeros do not count, so differently written versions can be equal.
  EXPECT_TRUE(compare_template_versions("1.01", "1.1") == 0);
  EXPECT_EQ(template_cache_path("/c", "a/b", "CON").string(), "/c/a%2Fb/_CON.json");
}

// Stamping copies the greatest readable version into the employee's template folder, and doing it
// again without a change writes nothing.
TEST_F(TemplateStamping, TemplateStampingCopiesTheGreatestVersionOnce) {
  // Both 9.0.0 and 8.0.0 would beat 1.10.0, but one has the wrong suffix and the other does not
  // parse. Among the rest 1.10.0 wins, while plain text order would have picked 1.9.0.
  cache_file("1.9.0.json", snapshot_json("tpl", "1.9.0"));
  cache_file("1.10.0.json", snapshot_json("tpl", "1.10.0"));
  cache_file("9.0.0.JSON", snapshot_json("tpl", "9.0.0"));        // not ".json"
  cache_file("8.0.0.json", R"({"templateId":"tpl","version":)");  // does not parse
  cache_file("notes.txt", "x");
  auto ref = stamp_template_snapshot(cache(), employees(), record());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->version, "1.10.0");
  EXPECT_EQ(ref->source, "cache");
  const fs::path folder = employees() / "emp-1" / "template";
  const std::string stamped = read_text_file(folder / "template.json");
  // The digest is that of the stamped file and not of the cached one. Reference, manifest and file
  // have to agree on it.
  EXPECT_EQ(ref->sha256, sha256_hex(stamped));
  auto manifest = deserialize_TemplateManifest(read_text_file(folder / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->sha256, sha256_hex(stamped));
  EXPECT_EQ(manifest->version, "1.10.0");

  // Both times are taken after the first stamping, so the checks below would notice a rewrite even
  // if it produced the same text.
  const auto snapshot_time = fs::last_write_time(folder / "template.json");
  const auto manifest_time = fs::last_write_time(folder / "manifest.json");
  auto second = stamp_template_snapshot(cache(), employees(), record());
  // Although nothing is written, the caller still gets the full reference.
  EXPECT_EQ(second, ref);
  EXPECT_EQ(fs::last_write_time(folder / "template.json"), snapshot_time);
  EXPECT_EQ(fs::last_write_time(folder / "manifest.json"), manifest_time);
  EXPECT_EQ(testing::list_dir(folder), (std::vector<std::string>{"manifest.json", "template.json"}));

  // A manifest naming another source is replaced.
  manifest->source = "download";
  // The snapshot file and its digest still match here; the source alone is enough to have the
  // manifest written again.
  write_text_file(folder / "manifest.json", template_manifest_text(*manifest));
  ASSERT_TRUE(stamp_template_snapshot(cache(), employees(), record()));
  EXPECT_EQ(deserialize_TemplateManifest(read_text_file(folder / "manifest.json"))->source, "cache");
}

// Each way of having nothing to stamp gives an empty answer and must not create the employees
// folder.
TEST_F(TemplateStamping, NothingToStampLeavesTheFolderAlone) {
  EXPECT_FALSE(stamp_template_snapshot(cache(), employees(), record()));  // no cache folder
  cache_file("1.0.0.JSON", snapshot_json("tpl", "1.0.0"));
  cache_file("2.0.0.json", "{");
  // The cache folder now exists, but it holds just a file with the wrong suffix and one that does
  // not parse.
  EXPECT_FALSE(stamp_template_snapshot(cache(), employees(), record()));
  cache_file("1.0.0.json", snapshot_json("tpl", "1.0.0"));
  // A usable version is in place by now, so the empty answer can only come from the missing
  // template id.
  EXPECT_FALSE(stamp_template_snapshot(cache(), employees(), record(std::nullopt)));
  EXPECT_FALSE(fs::exists(employees()));

  // A file where the template folder would go: the failure is logged and nothing is answered.
  write_text_file(employees() / "emp-1" / "template", "not a folder");
  testing::ProcessLog log("app_lib::runtime::employee");
  // Record and cache are both good at this point, so the failure comes from the target side, where
  // a plain file stands in the folder's place.
  EXPECT_FALSE(stamp_template_snapshot(cache(), employees(), record()));
  EXPECT_TRUE(test::wait_until([&] {
    return !log.messages_with("[EmployeeStore] failed to stamp template snapshot for emp-1: creating ")
                .empty();
  }));
}

// Reading an employee's own copy has three outcomes: nothing when there is none, the snapshot
// after stamping, and nothing plus a warning when the file is broken.
TEST_F(TemplateStamping, AnEmployeesSnapshotIsReadBackOrWarnedAbout) {
  const fs::path folder = employees() / "emp-1";
  EXPECT_FALSE(read_employee_template_snapshot(folder));
  cache_file("3.json", snapshot_json("tpl", "3"));
  ASSERT_TRUE(stamp_template_snapshot(cache(), employees(), record()));
  auto read = read_employee_template_snapshot(folder);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "3");
  // Overwrites the stamped copy with JSON that breaks off after a key, leaving its manifest as it
  // was.
  write_text_file(employee_template_snapshot_path(folder), "{\"templateId\":");
  testing::ProcessLog log("app_lib::runtime::employee");
  EXPECT_FALSE(read_employee_template_snapshot(folder));
  // The warning names the employee's folder first and then the snapshot file that could not be
  // parsed.
  const std::string warning = "[template_store] snapshot read failed at " + folder.string() + ": parsing " +
                              employee_template_snapshot_path(folder).string();
  EXPECT_TRUE(test::wait_until([&] { return !log.messages_with(warning).empty(); })) << warning;
}

// Downloads go through status, body, digest and parsing, and each failing case stops at one of
// these and names the URL in its error.
TEST_F(TemplateStamping, SnapshotsDownloadFromALoopbackServer) {
  const std::string body = snapshot_json("tpl", "4.0");
  const std::string digest = sha256_hex(body);
  // Declared before the runtime, so it is destroyed after the runtime is.
  test::HttpTestServer server;
  server.route("GET", "/pkg.json", test::HttpTestServer::text(200, body, "application/json"));
  // Valid JSON, but an array too short for a snapshot, so the download succeeds and only parsing
  // fails.
  server.route("GET", "/junk.json", test::HttpTestServer::text(200, "[1]", "application/json"));
  // Announces 1000 bytes and sends 13, so the client has a response but waits for the rest of the
  // body until its limit runs out.
  server.route("GET", "/stuck.json", [](const test::TestRequest&, test::TestExchange& ex) {
    ex.begin_fixed(200, 1000);
    ex.write_raw("{\"templateId\"");
    ex.pause(std::chrono::seconds(30));  // ends early when the server stops
  });
  // Sends nothing at all, so the limit runs out during the request itself and the error starts
  // with GET instead of naming the body.
  server.route("GET", "/silent.json",
               [](const test::TestRequest&, test::TestExchange& ex) { ex.pause(std::chrono::seconds(30)); });
  async::Runtime runtime(test::checked_runtime_options());
  runtime.start();
  // Runs one download to its end on the runtime and blocks the test until the result is there. The
  // expected digest may be empty, which skips the comparison.
  auto fetch = [&](const std::string& path, std::string expected,
                   std::chrono::milliseconds limit = kTemplateFetchLimit) {
    return async::block_on(runtime.executor(), fetch_template_snapshot(net::HttpClient(), server.url(path),
                                                                       std::move(expected), limit));
  };
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The digest is accepted in either letter case, or may be left out.
  for (const std::string& expected : {digest, upper, std::string()}) {
    auto got = fetch("/pkg.json", expected);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->version, "4.0");
  }
  struct Case {
    std::string path;
    std::string expected;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const std::string wrong(64, '0');
  // A digest one character short is reported as a mismatch like any other wrong one, and both
  // values appear in the message. The two stalled paths get 200 milliseconds, far below the
  // server's pause of 30 seconds, so the limit is what ends them.
  const std::vector<Case> cases = {
      {"/missing.json", digest, kTemplateFetchLimit,
       "package HTTP 404 Not Found from " + server.url("/missing.json")},
      {"/pkg.json", wrong, kTemplateFetchLimit,
       "sha256 mismatch for " + server.url("/pkg.json") + ": expected " + wrong + ", got " + digest},
      {"/pkg.json", digest.substr(1), kTemplateFetchLimit,
       "sha256 mismatch for " + server.url("/pkg.json") + ": expected " + digest.substr(1) + ", got " +
           digest},
      {"/junk.json", "", kTemplateFetchLimit, "parsing snapshot from " + server.url("/junk.json")},
      {"/stuck.json", "", std::chrono::milliseconds(200), "reading body from " + server.url("/stuck.json")},
      {"/silent.json", "", std::chrono::milliseconds(200), "GET " + server.url("/silent.json")},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.path, c.expected, c.limit);
    ASSERT_FALSE(got) << c.path;
    // Compares the whole message, so the text must match to the end and not only at the start.
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The first request recorded is the download of /pkg.json, and it carries no authorization
  // header.
  EXPECT_EQ(server.requests().front().header("authorization"), "");
}

}  // namespace
}  // namespace tarvo::runtime::employee
