// Structured items: canonical JSON, the members left out per category, the size limits and display names;
// and the conversation snapshot document.
#include "server/cloud_sync/structured_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

// Takes the base by value, so the caller's record stays as it was. In a merge patch a null would
// remove a member instead of setting it, so the rows pass real values.
json with(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

// Makes a record that yields no item, or several, an error, so that callers may read the result as
// soon as it is checked. No key filter is applied.
Result<LocalSyncItem> one(const StructuredCategory& kind, json value) {
  std::vector<LocalSyncItem> items;
  if (auto s = append_structured_record(kind, std::move(value), std::nullopt, items); !s)
    return fail(s.error());
  if (items.size() != 1) return fail("expected one item");
  return items.front();
}

TEST(CanonicalItemContent, DeviceMembersNeverReachTheContent) {
  struct Row {
    const StructuredCategory* kind;
    json a;
    json b;
  };
  const json employee = {{"id", "e1"}, {"name", "小助手"}, {"cron", "0 9 * * *"}};
  const json schedule = {{"id", "s1"}, {"title", "晨报"}, {"status", "active"}};
  // Each row pairs a record with the same record plus one member that belongs to the device. Equal
  // content and hash mean that a change of that member alone cannot look like an edit to be
  // synced.
  const Row rows[] = {
      {&employee_category(), employee, with(employee, {{"lastRunAt", "2026-01-01T00:00:00Z"}})},
      {&employee_category(), employee, with(employee, {{"nextRunAt", "2026-01-02T00:00:00Z"}})},
      {&schedule_category(), schedule, with(schedule, {{"workspacePath", "C:\\work"}})},
      {&schedule_category(), schedule, with(schedule, {{"nextFireAt", "2026-01-01T00:00:00Z"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.b.dump());
    auto a = one(*row.kind, row.a);
    auto b = one(*row.kind, row.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->content, b->content);
    EXPECT_EQ(a->content_sha256, b->content_sha256);
    EXPECT_EQ(a->content_sha256, sha256_hex(a->content));
  }
  // Canonical: compact, members by bytes at every depth, non-ASCII as it is; nested members stay.
  auto nested =
      one(employee_category(), json{{"name", "é"}, {"id", "e"}, {"z", {{"nextRunAt", 1}, {"b", 2}}}});
  ASSERT_TRUE(nested);
  // Only the top-level nextRunAt is left out; the one inside "z" is ordinary data and stays.
  EXPECT_EQ(nested->content, "{\"id\":\"e\",\"name\":\"é\",\"z\":{\"b\":2,\"nextRunAt\":1}}");
  EXPECT_EQ(nested->logical_key, "e");
  // A structured item carries its bytes in content, so there is no file to point to.
  EXPECT_FALSE(nested->local_path);
}

TEST(CanonicalItemContent, DisplayNamesAndKeys) {
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "名";
  auto named = one(employee_category(), json{{"id", "e"}, {"name", long_name}});
  ASSERT_TRUE(named);
  // The name is cut to 255 characters, not bytes. Each of these characters takes three bytes in
  // UTF-8, so 300 of them are 900 bytes and 765 remain, with no character split.
  EXPECT_EQ(named->display_name, long_name.substr(0, 255 * 3));
  // A name that is not a string is treated like a missing one and gives way to the category's own
  // label.
  auto unnamed = one(employee_category(), json{{"id", "e"}, {"name", 5}});
  EXPECT_EQ(unnamed->display_name, "数字员工");
  auto untitled = one(schedule_category(), json{{"id", 7}});
  EXPECT_EQ(untitled->display_name, "日程");
  // A numeric id is not converted to text: the key is empty, yet the record is still reported and
  // does not fail.
  EXPECT_EQ(untitled->logical_key, "");
  std::vector<LocalSyncItem> items;
  // A record outside the filter is a success that adds nothing, not an error.
  ASSERT_TRUE(append_structured_record(employee_category(), json{{"id", "e"}},
                                       KeyFilter(std::set<std::string>{"employee\nother"}), items));
  EXPECT_TRUE(items.empty());
}

TEST(CanonicalItemContent, FourMebibyteBoundary) {
  // {"id":"e","x":"<filler>"} is 17 bytes around the filler.
  const std::size_t limit = 4u << 20;
  // The filler is 4194304 - 17 = 4194287 characters, so the content is exactly as large as the
  // limit, which is still allowed.
  auto at_limit = one(employee_category(), json{{"id", "e"}, {"x", std::string(limit - 17, 'a')}});
  ASSERT_TRUE(at_limit) << at_limit.error().full_text();
  EXPECT_EQ(at_limit->size_bytes, limit);
  // One byte more is refused, and the message names the category.
  auto over = one(employee_category(), json{{"id", "e"}, {"x", std::string(limit - 16, 'a')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "employee 云同步内容超过 4 MiB 限制");
}

TEST(ConversationSnapshotForm, DocumentRows) {
  storage::file_store::ConversationMeta meta;
  meta.id = "c1";
  meta.title = "标题";
  meta.created_at = "2026-01-01T00:00:00+00:00";
  meta.updated_at = "2026-01-02T00:00:00+00:00";
  meta.model_override = "m";
  meta.authorized_workspace = storage::file_store::PersistedAuthorizedWorkspace{"w", "/work", "Work", "t"};
  meta.source_project = storage::file_store::ConversationSourceProject{"p", "P"};
  const json conversation = conversation_meta_to_json(meta);
  // The model override is set above but must not appear in the synced form of the conversation.
  EXPECT_FALSE(conversation.contains("modelOverride"));

  // Once the workspace is reset, its member must be missing from the snapshot altogether, not
  // written as null.
  meta.authorized_workspace.reset();
  // With no messages the array is still written, empty. The schema version closes the document
  // because members are sorted by name.
  EXPECT_TRUE(conversation_snapshot_bytes(meta, {}).ends_with("\"messages\":[],\"schemaVersion\":1}"));
  storage::file_store::StoredMessage message;
  message.id = "m1";
  message.conversation_id = "c1";
  message.role = "assistant";
  message.content = "hi";
  message.created_at = "2026-01-01T00:00:00+00:00";
  message.compact_metadata = json{{"k", 1}};
  const std::string bytes = conversation_snapshot_bytes(meta, {message});
  const auto parsed = json::parse(bytes);
  EXPECT_EQ(bytes.rfind("{\"conversation\":{", 0), 0u);
  EXPECT_EQ(bytes.find("authorizedWorkspace"), std::string::npos);
  const json& first = parsed["messages"][0];
  // Neither value was set on the message, and both are written as null, not left out. Indexing a
  // const object also requires the member to be there.
  EXPECT_TRUE(first["_rev"].is_null());
  EXPECT_TRUE(first["seq"].is_null());
  // "_rev" sorts before "compactMetadata" and "content"; "conversationId" before "createdAt".
  const auto rev = bytes.find("\"_rev\"");
  EXPECT_LT(rev, bytes.find("\"compactMetadata\""));
  EXPECT_LT(bytes.find("\"compactMetadata\""), bytes.find("\"content\""));
  // The search starts at "_rev" so that it finds the message's members and not those of the
  // conversation, which is written first.
  EXPECT_LT(bytes.find("\"conversationId\"", rev), bytes.find("\"createdAt\"", rev));
  EXPECT_EQ(parsed["conversation"]["sourceProject"], (json{{"id", "p"}, {"name", "P"}}));
  EXPECT_EQ(parsed["schemaVersion"], 1);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
