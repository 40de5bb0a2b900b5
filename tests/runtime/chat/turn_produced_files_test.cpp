/*
 * Checks how files named in a final answer become stored file entries, first through the helpers
 * directly and then through whole turns run against the scripted host. The direct tests pin the
 * JSON fields, the id derivation and the duplicate check. The turn tests read back the ids and
 * entries the host stored with the assistant message, two lists that have to agree. Files sit in a
 * temporary directory owned by the fixture, with `ws` as the workspace.
 */
#include "runtime/chat/turn_produced_files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "support/test_home.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TurnProducedFiles : public testing::TurnFixture {
 protected:
  fs::path file(const std::string& relative, const std::string& text) {
    tarvo::testing::write_text_file(dir_.path() / relative, text);
    return dir_.path() / relative;
  }
  tarvo::testing::TempDir dir_;
};

TEST_F(TurnProducedFiles, EntryOfAFileFoundInTheAnswer) {
  const fs::path report = file("out/Report.PDF", "12345");
  const json entry = final_answer_file_entry("conv-1", report);
  // The id hashes conversation id, a NUL byte and path. The NUL is added as a char because one
  // inside a plain literal would end the string there.
  std::string bytes = std::string("conv-1") + '\0' + report.string();
  // The format is the extension in lower case, "PDF" to "pdf", while fileName keeps its spelling.
  EXPECT_EQ(entry, json({{"actualFormat", "pdf"},
                         {"category", "artifact"},
                         {"fileId", "artifact-" + sha256_hex(bytes)},
                         {"fileName", "Report.PDF"},
                         {"fileSize", 5},
                         {"requestedFormat", "pdf"},
                         {"storedPath", report.string()}}));
  // Neither folder nor extension exists here, so the size falls back to 0 and both formats to
  // "file".
  const json bare = final_answer_file_entry("conv-1", dir_.path() / "missing" / "Makefile");
  EXPECT_EQ(bare["requestedFormat"], "file");
  EXPECT_EQ(bare["actualFormat"], "file");
  EXPECT_EQ(bare["fileSize"], 0);
  EXPECT_EQ(final_answer_file_id("conv-1", "/a"), final_answer_file_id("conv-1", "/a"));
  EXPECT_NE(final_answer_file_id("conv-1", "/a"), final_answer_file_id("conv-2", "/a"));
}

TEST_F(TurnProducedFiles, ListedFilesAreNotAddedTwice) {
  const fs::path a = file("ws/a.txt", "a");
  const fs::path b = file("ws/b.md", "b");
  fs::create_directory_symlink(dir_.path() / "ws", dir_.path() / "link");
  std::vector<json> files = {json{{"fileId", "tool-1"}, {"storedPath", "a.txt"}},  // relative to the workspace
                             json{{"fileId", "tool-2"}, {"stored_path", "  "}}};
  std::vector<std::string> ids = {"tool-1", "tool-2"};
  // Three candidates add one entry: link/a.txt is the listed a.txt seen through the symlink, b is
  // new, and link/b.md is b again, so 2 + 1 = 3. The blank stored_path matches none of them.
  add_final_answer_files("conv-1", dir_.path() / "ws",
                         {dir_.path() / "link" / "a.txt", b, dir_.path() / "link" / "b.md"}, files, ids);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]["storedPath"], b.string());
  EXPECT_EQ(ids, (std::vector<std::string>{"tool-1", "tool-2", files[2]["fileId"].get<std::string>()}));
  (void)a;
}

TEST_F(TurnProducedFiles, FinalAnswerFilesGoWithTheStoredAnswer) {
  const fs::path report = file("ws/report.md", "# 报告\n");
  host_->overrides.authorized_workspace = (dir_.path() / "ws").string();
  host_->steps = {testing::answer_step("已生成 `report.md`")};
  auto result = run(request("生成一份报告文件 report.md"));
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  const auto stored = host_->assistant_files();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].second.size(), 1u);
  EXPECT_EQ(stored[0].second[0]["storedPath"], fs::canonical(report).string());
  EXPECT_EQ(stored[0].second[0]["category"], "artifact");
  EXPECT_EQ(stored[0].first, std::vector<std::string>{stored[0].second[0]["fileId"].get<std::string>()});
}

TEST_F(TurnProducedFiles, ACancelledAnswerIsNotScanned) {
  file("ws/report.md", "# 报告\n");
  host_->overrides.authorized_workspace = (dir_.path() / "ws").string();
  // Cancelling during the step means the turn is already cancelled when the outcome arrives. The
  // report exists and is named in the text, so the empty lists below come from the cancellation.
  host_->on_step = [this](const LlmStepRequest&) { cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled); };
  host_->steps = {LlmStepOutcome{step::Cancelled{"已生成 `report.md`"}}};
  auto result = run(request("生成一份报告文件 report.md"));
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  const auto stored = host_->assistant_files();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].first.empty());
  EXPECT_TRUE(stored[0].second.empty());
}

}  // namespace
}  // namespace tarvo::runtime::chat
