// The disk-space plan of a cycle: the required figure, the missing bytes against the volume's answer and
// the size of a local conversation.
#include "server/cloud_sync/disk_space_plan.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/disk_space.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

TEST(DiskSpacePlan, RequiredAndMissingRows) {
  struct Row {
    std::uint64_t download;
    std::uint64_t local;
    std::uint64_t free;
    std::uint64_t missing;
  };
  const Row rows[] = {
      {1000000, 500000, 3850000, 0},
      {1000000, 500000, 3849999, 1},
      {0, 0, 0, 0},
      {1, 0, 0, 4},
      {std::numeric_limits<std::uint64_t>::max(), 1, 0, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.free);
    cloud_sync::DiskSpacePlan plan;
    plan.add(row.download, row.local);
    platform::testing::set_available_disk_bytes(row.free);
    EXPECT_EQ(missing_disk_bytes(plan, "/").value(), row.missing);
  }
  platform::testing::set_available_disk_bytes(std::nullopt);
  cloud_sync::DiskSpacePlan plan;
  plan.add(1000000, 500000);
  EXPECT_EQ(plan.required_bytes(), 3850000u);
  EXPECT_TRUE(missing_disk_bytes(plan, "/"));
  auto failed = missing_disk_bytes(plan, "/no/such/volume/path");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法确认本地可用空间，已取消本次云端更新");
}

TEST(DiskSpacePlan, ConversationSize) {
  const tarvo::testing::TempDir dir;
  tarvo::testing::write_text_file(dir.path() / "index.json", "12");
  tarvo::testing::write_text_file(dir.path() / "conversations" / "c1" / "messages.jsonl", "1234");
  EXPECT_EQ(local_conversation_size(dir.path(), "c1").value(), 6u);
  EXPECT_EQ(local_conversation_size(dir.path(), "..").error().message(), "invalid cloud conversation id");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
