/*
 * Loads AGENTS.md from a temporary workspace and checks the returned list together with the log
 * lines. Each test writes the file, calls load_agents_md with the fixture's cache and reads the
 * captured records. Together they cover a missing workspace or file, the size limit, reuse of
 * cached text and rejected bytes.
 */
#include "runtime/session/agents_md.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/unicode.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

class AgentsMdLoader : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, without newline translation, so sizes match exactly; an
  // earlier file is replaced whole.
  void write(const std::string& bytes) {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::path file() const { return dir_.path() / "AGENTS.md"; }

  tarvo::testing::TempDir dir_;
  // Belongs to the fixture and is handed to each load, so entries last through one test and start
  // empty in the next.
  session::AgentsMdCache cache_;
  tarvo::testing::ProcessLog log_{"app_lib::runtime::session::agents_md"};
};

TEST_F(AgentsMdLoader, NoWorkspaceOrNoFileGiveAnEmptyListWithTheirLine) {
  EXPECT_TRUE(session::load_agents_md(std::nullopt, cache_).empty());
  EXPECT_TRUE(session::load_agents_md(dir_.path(), cache_).empty());
  auto records = log_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "agents_md skipped reason=no-authorized-workspace");
  EXPECT_EQ(records[1].message, "agents_md absent path=" + file().string());
  EXPECT_EQ(records[1].level, logging::Level::info);
}

TEST_F(AgentsMdLoader, TextIsCutAtTheLimitOnACharacterBoundary) {
  const std::string cjk = "\xe4\xb8\xad";  // three bytes
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t expected_bytes;
    bool truncated;
  };
  // The limit is 65536 bytes. In the last row the three-byte character fills bytes 65533 to 65535
  // and is kept whole, and only the "b" is cut.
  const Case cases[] = {
      {"Exactly65536", std::string(65536, 'a'), 65536, false},
      {"65537CutTo65536", std::string(65537, 'a'), 65536, true},
      // bytes 65535..65537 hold one character: it would end beyond the limit, so it goes whole.
      {"CharacterAcrossTheLimit", std::string(65535, 'a') + cjk + "tail", 65535, true},
      {"CharacterEndingAtTheLimit", std::string(65533, 'a') + cjk + "b", 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows rewrite the same path with the same cache. Neighbouring rows differ in size (65536,
    // 65537, 65542, 65537), so no row is answered with the text of the one before; a new row
    // should keep to that.
    write(c.bytes);
    log_.clear();
    auto list = session::load_agents_md(dir_.path(), cache_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, file());
    EXPECT_EQ(list[0].text.size(), c.expected_bytes);
    EXPECT_EQ(list[0].text, c.bytes.substr(0, c.expected_bytes));
    EXPECT_TRUE(unicode::is_valid_utf8(list[0].text));
    auto truncated = log_.messages_with("agents_md_truncated");
    if (c.truncated) {
      ASSERT_EQ(truncated.size(), 1u);
      EXPECT_EQ(truncated[0], "agents_md_truncated path=" + file().string() + " original_bytes=" +
                                  std::to_string(c.bytes.size()) + " truncated_to=65536");
    } else {
      EXPECT_TRUE(truncated.empty());
    }
    EXPECT_EQ(log_.messages_with("agents_md loaded"),
              std::vector<std::string>{"agents_md loaded path=" + file().string() +
                                       " bytes=" + std::to_string(c.expected_bytes)});
  }
}

TEST_F(AgentsMdLoader, UnchangedFileComesFromTheCacheAndARewriteIsReadAgain) {
  write("first");
  ASSERT_EQ(session::load_agents_md(dir_.path(), cache_).at(0).text, "first");
  ASSERT_EQ(cache_.entries.size(), 1u);
  // The cache key is the canonical path, which can differ from file() where the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(cache_.entries.begin()->first, std::filesystem::canonical(file()).string());

  // Same stamp: the cached text is used, as the planted text shows.
  cache_.entries.begin()->second.text = "from the cache";
  log_.clear();
  EXPECT_EQ(session::load_agents_md(dir_.path(), cache_).at(0).text, "from the cache");
  // The loaded line is written for a cache hit too, so it does not tell whether the file was read.
  EXPECT_EQ(log_.messages_with("agents_md loaded").size(), 1u);

  write("second, longer");  // another size, whatever the clock's resolution
  EXPECT_EQ(session::load_agents_md(dir_.path(), cache_).at(0).text, "second, longer");
}

TEST_F(AgentsMdLoader, InvalidUtf8GivesAnEmptyList) {
  // The bytes FF and FE never occur in UTF-8. The whole file is refused rather than repaired, is
  // logged as absent, and leaves no cache entry.
  write("ok \xff\xfe bad");
  EXPECT_TRUE(session::load_agents_md(dir_.path(), cache_).empty());
  EXPECT_EQ(log_.messages_with("agents_md absent").size(), 1u);
  EXPECT_TRUE(cache_.entries.empty());
}

}  // namespace
}  // namespace tarvo::runtime
