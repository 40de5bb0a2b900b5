/*
 * Exports stored conversations to zip files and checks what lands in them. The fixture opens a
 * fresh store under a temporary home, conversation() puts two messages in it, and run() makes the
 * bundle, which read_archive then unpacks into memory. Log files written before the run decide
 * which excerpts appear and what the manifest says about them. The other tests cover an unknown
 * id, absent or unreadable logs and an export folder that cannot be used.
 */
#include "exporting/conversation_export.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "plugin/skill/zip_reader.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::exporting {
namespace {

namespace fs = std::filesystem;
namespace fss = storage::file_store;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::list_dir;
using tarvo::testing::write_text_file;

// Entry names in archive order, and their contents.
struct Archive {
  // Kept apart from the map because the map sorts its keys and so cannot show the order inside the
  // archive.
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
};
// Uses EXPECT with explicit exits, since ASSERT needs a function that returns void. On a failure
// it returns what was read so far, and the caller's own checks then fail as well.
Archive read_archive(const fs::path& zip) {
  Archive out;
  auto reader = plugin::skill::ZipReader::open(zip);
  EXPECT_TRUE(reader) << zip;
  if (!reader) return out;
  // The reader works forward only here: next() moves to an entry, open_data() starts its content,
  // and read() is repeated until it returns 0 bytes.
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
    auto entry = (*reader)->next();
    EXPECT_TRUE(entry);
    if (!entry) break;
    EXPECT_TRUE((*reader)->open_data());
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto got = (*reader)->read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(got);
      if (!got || *got == 0) break;
      bytes.append(buf, *got);
    }
    out.names.push_back(entry->name);
    out.files[entry->name] = std::move(bytes);
  }
  return out;
}

class ExportArchive : public tarvo::testing::FreshHomeTest {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use store_
  // without checking it.
  void SetUp() override {
    auto opened = fss::FileStore::open(tarvo_home() / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    // Two log folders are in play: this one under the user's home holds the app log, while logs()
    // below lies in the program's own folder and holds the metrics and gate logs.
    options_.app_logs_dir = home() / ".vostrand" / "logs";
  }
  fs::path exports() const { return conversation_exports_dir(tarvo_home()); }
  fs::path logs() const { return tarvo_home() / "logs"; }

  // Stores a question and an answer one second apart. The answer starts as a copy of the question,
  // so it shares the conversation id, and only it has a run id. The question holds a link with a
  // script address that the page must not turn into a live link. An ASSERT that fails in here
  // leaves only this helper, not the test that called it.
  void conversation(const std::string& id, const std::string& title) {
    ASSERT_TRUE(store_->ensure_conversation(id, title));
    fss::StoredMessage question;
    question.id = "m1";
    question.conversation_id = id;
    question.role = "user";
    question.content = json{{"text", "看看 [x](javascript:alert(1)) & **这个**"}};
    question.created_at = "2026-01-02T03:04:05+00:00";
    ASSERT_TRUE(store_->append_message(question));
    fss::StoredMessage answer = question;
    answer.id = "m2";
    answer.role = "assistant";
    answer.content = "好的";
    answer.run_id = "run-1";
    answer.created_at = "2026-01-02T03:04:06+00:00";
    ASSERT_TRUE(store_->append_message(answer));
  }
  Result<ConversationExportResult> run(const std::string& id) {
    return export_conversation_bundle(tarvo_home(), exports(), *store_, id, options_);
  }

  std::shared_ptr<fss::FileStore> store_;
  ConversationExportOptions options_{"1.0.6", "linux", "x86_64", {}};
};

TEST_F(ExportArchive, UnknownConversationFailsBeforeAnythingIsCreated) {
  auto done = run("nope");
  ASSERT_FALSE(done);
  // The outer message says which step failed for which id, and the reason stays available in the
  // causes.
  EXPECT_EQ(done.error().message(), "load conversation nope");
  EXPECT_FALSE(done.error().causes().empty());
  EXPECT_FALSE(fs::exists(tarvo_home() / "exports"));
}

TEST_F(ExportArchive, EntriesReadmeManifestAndPagesOfAnExport) {
  // Holds all five characters that HTML must escape. The readme and the manifest carry the title
  // as it is, and the pages carry it escaped.
  const std::string title = "<T&\"x'>";
  conversation("c-1", title);
  // One hour ago lies inside the 24 hours that logs are kept for, whatever day the test runs,
  // while the fixed 2020 line in the gate log lies outside and must be dropped.
  const std::string fresh = format_rfc3339(std::chrono::system_clock::now() - 1h);
  const std::string own =
      R"({"category":"diagnostics","conversationId":"c-1","level":"info","ts":")" + fresh + "\"}";
  const std::string warn =
      R"({"category":"diagnostics","conversationId":"c-9","level":"warn","ts":")" + fresh + "\"}";
  // Each line has its own destination: the first belongs to this conversation, the second goes to
  // the warnings although it comes from another conversation, and the third matches neither file.
  write_text_file(logs() / "metrics.jsonl", own + "\n" + warn + "\n{\"category\":\"other\"}\n");
  write_text_file(logs() / "gate.log",
                  "{\"ts\":\"" + fresh + "\",\"event\":\"call\"}\n{\"ts\":\"2020-01-01T00:00:00Z\"}\n");

  auto done = run("c-1");
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_TRUE(done->file_name.starts_with("tarvo-export-")) << done->file_name;
  EXPECT_EQ(done->zip_path, exports() / done->file_name);
  EXPECT_EQ(done->size_bytes, fs::file_size(done->zip_path));
  // Once the export succeeds, only the finished zip may remain.
  EXPECT_TRUE(list_dir(exports() / "tmp").empty()) << "the staging folder and the temporary zip are gone";

  const Archive zip = read_archive(done->zip_path);
  // Entries are in byte order, so the capital R of the readme sorts before the lower-case names.
  // The app log has no entry because its file was never written.
  EXPECT_EQ(zip.names,
            (std::vector<std::string>{"README.txt", "conversation.html", "diagnostics-summary.html",
                                      "manifest.json", "raw/current-conversation-diagnostics.jsonl",
                                      "raw/gate.log", "raw/messages.jsonl", "raw/recent-warn-error.jsonl"}));
  EXPECT_EQ(zip.files.at("README.txt"),
            "Tarvel对话导出\n\n会话：<T&\"x'>\n\n打开 conversation.html 可以查看对话过程。\n"
            "raw/ 目录包含排查问题所需的原始材料，其中运行日志仅保留最近 24 "
            "小时。此文件不会自动上传，只有你主动发送后他人才可看到。\n");
  EXPECT_EQ(zip.files.at("raw/current-conversation-diagnostics.jsonl"), own + "\n");
  EXPECT_EQ(zip.files.at("raw/recent-warn-error.jsonl"), warn + "\n");
  EXPECT_EQ(zip.files.at("raw/gate.log"), "{\"ts\":\"" + fresh + "\",\"event\":\"call\"}\n");
  const std::string messages = zip.files.at("raw/messages.jsonl");
  // One newline per message, so the two stored messages give exactly two lines, the question
  // first.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), '\n'), 2);
  EXPECT_EQ(json::parse(messages.substr(0, messages.find('\n'))).at("id"), "m1");

  const std::string page = zip.files.at("conversation.html");
  EXPECT_NE(page.find("<title>&lt;T&amp;&quot;x&#39;&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("workspace: 未绑定工作区 · app: 1.0.6 · exportedAt: "), std::string::npos);
  // Looks only for the link target, since the page may still show the address as plain text.
  EXPECT_EQ(page.find("href=\"javascript"), std::string::npos) << "no script link";
  EXPECT_NE(page.find("<div class=\"meta\">assistant · 2026-01-02T03:04:06+00:00 · run-1</div>"),
            std::string::npos);
  EXPECT_NE(zip.files.at("diagnostics-summary.html")
                .find("<h1>&lt;T&amp;&quot;x&#39;&gt;</h1><p>当前会话 diagnostics: 1</p><p>最近 "
                      "warn/error/ok=false: 1</p>"),
            std::string::npos);

  const json manifest = json::parse(zip.files.at("manifest.json"));
  EXPECT_EQ(manifest.at("conversation").at("title"), title);
  EXPECT_TRUE(manifest.at("conversation").at("workspaceName").is_null());
  EXPECT_EQ(manifest.at("app"),
            (json{{"name", "Tarvel"}, {"version", "1.0.6"}, {"platform", "linux"}, {"arch", "x86_64"}}));
  ASSERT_EQ(manifest.at("logs").size(), 2u);
  // A log that does not exist still gets a manifest entry, with its path and a reason, so a reader
  // can tell an absent log from a forgotten one.
  EXPECT_EQ(manifest.at("logs")[0].at("name"), "raw/vostrand.log");
  EXPECT_EQ(manifest.at("logs")[0].at("included"), false);
  EXPECT_EQ(manifest.at("logs")[0].at("error"), "日志文件不存在。");
  EXPECT_EQ(manifest.at("logs")[0].at("sourcePath"), (options_.app_logs_dir / "vostrand.log").string());
  EXPECT_EQ(manifest.at("logs")[1].at("included"), true);
  // The manifest lists every entry including itself, so the size it states for manifest.json has
  // to equal the length of its own final text. A change to how it is written must keep that number
  // in step.
  std::map<std::string, std::uint64_t> listed;
  for (const auto& f : manifest.at("files")) listed[f.at("name")] = f.at("sizeBytes");
  ASSERT_EQ(listed.size(), zip.files.size());
  for (const auto& [name, bytes] : zip.files) EXPECT_EQ(listed.at(name), bytes.size()) << name;
}

TEST_F(ExportArchive, WithoutLogFilesNeitherExcerptIsInTheArchive) {
  conversation("c-2", "周报");
  // The folder exists but is empty, which must give the same result as having no log files at all.
  fs::create_directories(logs());
  auto done = run("c-2");
  ASSERT_TRUE(done) << done.error().full_text();
  const Archive zip = read_archive(done->zip_path);
  EXPECT_EQ(zip.files.count("raw/gate.log") + zip.files.count("raw/vostrand.log"), 0u);
  const json manifest = json::parse(zip.files.at("manifest.json"));
  for (const auto& entry : manifest.at("logs")) {
    EXPECT_EQ(entry.at("included"), false) << entry;
    EXPECT_EQ(entry.at("error"), "日志文件不存在。") << entry;
    // With no source file there is no size, so the value is null and not 0.
    EXPECT_TRUE(entry.at("sizeBytes").is_null()) << entry;
  }
  // The conversation's diagnostics entry is written even when nothing matched, and is then empty.
  EXPECT_EQ(zip.files.at("raw/current-conversation-diagnostics.jsonl"), "");
}

TEST_F(ExportArchive, ABrokenDailyLogFailsOnlyItsExcerpt) {
  conversation("c-3", "日志");
  // A dated file serves as the app log here. Its second line is not valid UTF-8, which spoils the
  // excerpt but must not fail the export.
  write_text_file(options_.app_logs_dir / "vostrand.2026-01-02", std::string("plain\n\xff\xfe\n"));
  auto done = run("c-3");
  ASSERT_TRUE(done) << done.error().full_text();
  const Archive zip = read_archive(done->zip_path);
  EXPECT_EQ(zip.files.count("raw/vostrand.log"), 0u);
  const json entry = json::parse(zip.files.at("manifest.json")).at("logs")[0];
  EXPECT_EQ(entry.at("included"), false);
  EXPECT_TRUE(entry.at("error").is_string());
  // The reason must differ from the text for an absent log, because this file was found. Its size
  // is still reported, 9 bytes in this case.
  EXPECT_NE(entry.at("error"), "日志文件不存在。");
  EXPECT_EQ(entry.at("sizeBytes"), fs::file_size(options_.app_logs_dir / "vostrand.2026-01-02"));
}

TEST_F(ExportArchive, AnExportsFolderThatIsAFileFailsTheExport) {
  conversation("c-4", "x");
  // The exports folder is a file: nothing can be staged under it.
  write_text_file(tarvo_home() / "exports" / "conversations", "not a folder");
  // The conversation itself is valid, so the failure can only come from the blocked folder. The
  // test asks for some message, not for a fixed text.
  auto done = run("c-4");
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().message().empty());
}

}  // namespace
}  // namespace tarvo::exporting
