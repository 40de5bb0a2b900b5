// Where the cards of a turn's generated files point, over a real store, an authorized work folder and the
// workspace root.
#include "server/turn_host/generated_file_cards.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/turn_host/host_world.h"
#include "storage/file_manager.h"
#include "support/test_home.h"

namespace tarvo::generated_file_cards_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;

TEST(GeneratedFileCards, PathsResolveFromWhereTheFileIsStored) {
  tarvo::testing::TempDir dir;
  const fs::path workspace = dir.path() / "workspace";
  auto files = std::make_shared<storage::FileManager>(workspace);
  // Handing the host this file manager makes the test's workspace folder the root that the last
  // fallback resolves against.
  host_test::HostWorld w(dir.path() / "home", [&](turn_host::ChatRuntimeInputs& in) { in.file_manager = files; });
  const fs::path store_root = w.host->current_store()->root();
  const fs::path granted = dir.path() / "granted";
  const fs::path chosen = dir.path() / "chosen";
  // Only "with-folder" gets a work folder. "plain" is merely created, so its entries have to fall
  // through to the workspace root or the conversation folder.
  w.authorize("with-folder", granted);
  ASSERT_TRUE(w.host->current_store()->ensure_conversation("plain", "t"));
  tarvo::testing::write_text_file(chosen / "out" / "a.docx", "a");
  tarvo::testing::write_text_file(granted / "b.md", "b");
  tarvo::testing::write_text_file(workspace / "c.txt", "c");
  tarvo::testing::write_text_file(store_root / "conversations" / "plain" / "generated" / "d.txt", "d");

  // weakly_canonical resolves links in the part that exists and accepts a missing tail, so it also
  // serves for gone.txt. The "joined unchecked" case compares the bare join instead, because that
  // path is returned without being resolved.
  auto canon = [](const fs::path& p) { return fs::weakly_canonical(p).string(); };
  // Each row gives one stored entry and the filePath its card must carry. The rows go down the
  // order of places tried: the entry's own storage root, then the conversation's work folder, then
  // the workspace root. A root path of two spaces counts as absent.
  const struct {
    const char* name;
    std::string conversation;
    nlohmann::json entry;
    std::string path;
  } cases[] = {
      {"workspace file under its storage root",
       "with-folder",
       {{"storageScope", "workspace"},
        {"storedPath", "out/a.docx"},
        {"storageRoot", {{"path", chosen.string()}}}},
       canon(chosen / "out" / "a.docx")},
      {"storage root missing the file: joined unchecked",
       "with-folder",
       {{"storageScope", "workspace"},
        {"storedPath", "zz.txt"},
        {"storageRoot", {{"path", chosen.string()}}}},
       (chosen / "zz.txt").string()},
      {"blank storage root: the conversation's work folder",
       "with-folder",
       {{"storageScope", "workspace"}, {"storedPath", "b.md"}, {"storageRoot", {{"path", "  "}}}},
       canon(granted / "b.md")},
      {"no work folder: the workspace root",
       "plain",
       {{"storageScope", "workspace"}, {"storedPath", "c.txt"}},
       canon(workspace / "c.txt")},
      {"generated file in the conversation folder",
       "plain",
       {{"storageScope", "generated"}, {"storedPath", "generated/d.txt"}},
       canon(store_root / "conversations" / "plain" / "generated" / "d.txt")},
      {"generated file missing on disk: the workspace resolution",
       "plain",
       {{"storedPath", "generated/gone.txt"}},
       canon(workspace / "generated" / "gone.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cards = turn_host::build_generated_file_cards(*w.state, c.conversation, {c.entry}, std::nullopt);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["filePath"], c.path);
  }

  // An entry that is no object still yields a card with the full set of keys. nlohmann::json keeps
  // object keys sorted, so the joined string has a fixed order.
  auto cards = turn_host::build_generated_file_cards(*w.state, "plain", {nlohmann::json("not an object")}, std::nullopt);
  ASSERT_EQ(cards.size(), 1u);
  std::string keys;
  for (auto it = cards[0].begin(); it != cards[0].end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(
      keys,
      "actions,category,createdAt,createdByStep,description,fileName,filePath,fileSize,fileType,id,isLatest,"
      "storageRoot,storageScope,version,");
  EXPECT_TRUE(cards[0]["id"].is_null());
  EXPECT_EQ(cards[0]["actions"], nlohmann::json::array());

  // The record is matched to the entry by file_id "f1". Its requested docx and actual md differ,
  // which produces the notice, with both formats in upper case.
  const nlohmann::json delivered = {
      {{"file_id", "f1"}, {"requested_format", "docx"}, {"actual_format", "md"}}};
  auto degraded =
      turn_host::build_generated_file_cards(*w.state, "plain", {{{"id", "f1"}, {"storedPath", "c.txt"}}}, delivered);
  EXPECT_EQ(degraded[0]["degradationNotice"], "DOCX 转换失败，已降级为 MD 格式");
  // The unchecked join for zz.txt only builds a path; no file may appear there.
  EXPECT_FALSE(fs::exists(dir.path() / "chosen" / "zz.txt"));
}

}  // namespace
}  // namespace tarvo::generated_file_cards_tests
