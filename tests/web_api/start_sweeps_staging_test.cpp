// The working folders of an export, a share package, a skill import or a conversion that a kill cut short
// hold the account's content (the conversation page, its raw logs, the packed share): the next start removes them,
// whatever the last stop was, before it serves; finished archives, the folders that hold them and every
// other name stay. One export is killed for real while the program stages it.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"
#include "storage/path_ids.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

constexpr const char* kExportId = "0b3c6f52-8a1e-4c55-9d0e-6f1a2b3c4d5e";

class StartSweepsStaging : public ::testing::Test {
 protected:
  // What a kill leaves of each kind of work, as the program names it.
  std::vector<fs::path> lay_leftovers() {
    const fs::path export_tmp = data_ / "exports" / "conversations" / "tmp";
    const fs::path tmp = data_ / "tmp";
    testing::write_text_file(export_tmp / kExportId / "conversation.html", "<html>the account's conversation</html>");
    testing::write_text_file(export_tmp / kExportId / "raw" / "messages.jsonl", "{\"role\":\"user\"}\n");
    testing::write_text_file(export_tmp / (std::string(kExportId) + ".zip"), "PK half an archive");
    testing::write_text_file(tmp / "conversation-share-Ab3dE9" / "conversation-share.zip", "PK the packed share");
    testing::write_text_file(tmp / "conversation-share-Ab3dE9" / "conversation-share-assets-Zx81qP" / "asset-1.png",
                             "png");
    testing::write_text_file(tmp / "web-skill-share-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e10" / "skill.zip", "PK");
    testing::write_text_file(tmp / "skill-import-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e11" / "unpacked" / "SKILL.md", "#");
    testing::write_text_file(tmp / "marketplace-preview-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e12" / "skill.zip", "PK");
    // A link among them goes as a link: what it points at is the user's.
    testing::write_text_file(dir_.path() / "users-own" / "notes.txt", "mine");
    fs::create_directory_symlink(dir_.path() / "users-own", export_tmp / "1f2e3d4c-0000-4000-8000-000000000000");
    return {export_tmp / kExportId,
            export_tmp / (std::string(kExportId) + ".zip"),
            tmp / "conversation-share-Ab3dE9",
            tmp / "web-skill-share-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e10",
            tmp / "skill-import-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e11",
            tmp / "marketplace-preview-5f0e5c0e-1b1c-4c1e-9a57-3b7c1b2d9e12",
            export_tmp / "1f2e3d4c-0000-4000-8000-000000000000"};
  }
  // What is no work's leftover.
  std::vector<fs::path> lay_keepers() {
    const fs::path exports = data_ / "exports" / "conversations";
    testing::write_text_file(exports / "tarvo-export-20270103-101010-0b3c6f52.zip", "PK a finished archive");
    testing::write_text_file(data_ / "tmp" / "clipboard" / "paste.png", "png");
    testing::write_text_file(data_ / "tmp" / "telegram_downloads" / "photo.jpg", "jpg");
    testing::write_text_file(data_ / "tmp" / "my-notes" / "todo.txt", "keep");
    testing::write_text_file(data_ / "tmp" / "conversation-share-", "a file named as the bare prefix");
    return {exports / "tarvo-export-20270103-101010-0b3c6f52.zip", exports / "tmp",
            data_ / "tmp" / "clipboard" / "paste.png", data_ / "tmp" / "telegram_downloads" / "photo.jpg",
            data_ / "tmp" / "my-notes" / "todo.txt", data_ / "tmp" / "conversation-share-",
            dir_.path() / "users-own" / "notes.txt"};
  }

  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = dir_.path() / "data";
  std::vector<std::pair<std::string, std::string>> env_{{"XDG_DATA_HOME", (home_ / ".local" / "share").string()}};
};

TEST_F(StartSweepsStaging, WhatAKilledExportShareOrImportLeftGoesAtTheNextStartWhateverTheLastStop) {
  enum class Stop { clean, killed };
  for (Stop stop : {Stop::clean, Stop::killed}) {
    SCOPED_TRACE(stop == Stop::clean ? "after a clean stop" : "after a kill");
    {
      WebApiProgram first(home_, data_, std::nullopt, env_);
      if (stop == Stop::clean) {
        auto stopped = first.interrupt();
        ASSERT_TRUE(stopped);
        ASSERT_EQ(stopped->code, 0);
      } else {
        first.kill_now();
      }
    }
    const std::vector<fs::path> leftovers = lay_leftovers();
    const std::vector<fs::path> keepers = lay_keepers();
    // The removal comes before the program serves: once it answers, they are gone.
    WebApiProgram next(home_, data_, std::nullopt, env_);
    ASSERT_EQ(next.get("/api/health").status(), 200);
    for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const fs::path& p : keepers) EXPECT_TRUE(fs::exists(p)) << p;
    auto stopped = next.interrupt();
    ASSERT_TRUE(stopped);
  }
}

// A conversion's scratch folder sits in the machine's temporary folder, beside other programs' and other data
// homes' converters: only a folder whose maker is gone goes.
TEST_F(StartSweepsStaging, AConversionKilledMidWayLeavesNothingAfterTheNextStartAndALiveConvertersStays) {
  const fs::path machine_tmp = dir_.path() / "machine-tmp";
  env_.emplace_back("TMPDIR", machine_tmp.string());
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path killed = machine_tmp / ("tarvo-office-" + std::to_string(gone) + "-Qw3rTy");
  const fs::path live = machine_tmp / ("tarvo-office-" + std::to_string(::getpid()) + "-As4dFg");
  const fs::path unnamed = machine_tmp / "tarvo-office-Zx5cVb";
  for (const fs::path& folder : {killed, live, unnamed})
    testing::write_text_file(folder / "document.docx", "PK the user's document");
  // A link named like a dead converter's folder is not that folder: it and what it points at stay.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  testing::write_text_file(elsewhere / "keep.txt", "the user's own");
  const fs::path linked = machine_tmp / ("tarvo-office-" + std::to_string(gone) + "-L1nk3d");
  fs::create_directory_symlink(elsewhere, linked);
  WebApiProgram next(home_, data_, std::nullopt, env_);
  ASSERT_EQ(next.get("/api/health").status(), 200);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live / "document.docx"));
  EXPECT_TRUE(fs::exists(unnamed / "document.docx"));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  auto stopped = next.interrupt();
  ASSERT_TRUE(stopped);
}

TEST_F(StartSweepsStaging, AnExportKilledWhileItStagesLeavesNothingAfterTheNextStart) {
  // A conversation of the data home's own store (nobody signed in) with a long log, so that its export
  // stages for a while.
  std::string id;
  {
    WebApiProgram first(home_, data_, std::nullopt, env_);
    auto request = net::HttpRequest::post(first.url("/api/v1/conversations"));
    request.json("{}");
    auto made = first.send(std::move(request));
    ASSERT_EQ(made.status(), 200) << made.body;
    id = nlohmann::json::parse(made.body).at("id").get<std::string>();
    auto stopped = first.interrupt();
    ASSERT_TRUE(stopped);
  }
  auto conversation = storage::ConversationId::parse(id);
  ASSERT_TRUE(conversation) << id;
  const std::string text(2000, 'x');
  for (int k = 0; k < 4000; ++k) {
    storage::file_store::StoredMessage message;
    message.id = "m-" + std::to_string(k);
    message.conversation_id = id;
    message.role = k % 2 == 0 ? "user" : "assistant";
    message.content = nlohmann::json{{"text", text}};
    message.created_at = "2027-01-02T03:04:05.000000000+00:00";
    message.schema_version = 2;
    message.sequence = static_cast<std::uint64_t>(k + 1);
    ASSERT_TRUE(storage::file_store::append_json_line(storage::file_store::messages_jsonl_path(data_, *conversation),
                                                      message));
  }

  const fs::path staging_parent = data_ / "exports" / "conversations" / "tmp";
  std::optional<fs::path> staged;
  {
    WebApiProgram program(home_, data_, std::nullopt, env_);
    const std::string url = program.url("/api/v1/conversations/" + id + "/export");
    // The request is left to the kill: its answer never comes.
    auto exporting = std::async(std::launch::async, [url] {
      net::HttpClientOptions o;
      o.proxy = net::ProxyConfig::none();
      o.timeout = 120s;
      auto request = net::HttpRequest::post(url);
      request.json("{}");
      (void)net::HttpClient(o).send(std::move(request));
    });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto answered = [&] { return exporting.wait_for(0s) == std::future_status::ready; };
    while (!staged && !answered() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (fs::directory_iterator it(staging_parent, ec), end; !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "conversation.html")) staged = it->path();
      if (!staged) std::this_thread::sleep_for(1ms);  // the program says nothing while it stages: polled
    }
    program.kill_now();
    exporting.wait();
  }
  ASSERT_TRUE(staged) << "the export never staged its page";
  ASSERT_TRUE(fs::exists(*staged)) << "the kill left the staging folder";
  {
    WebApiProgram next(home_, data_, std::nullopt, env_);
    ASSERT_EQ(next.get("/api/health").status(), 200);
    EXPECT_FALSE(fs::exists(*staged)) << "the conversation's page stayed in the data home";
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(staging_parent, ec)) << "nothing of the export is left";
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
