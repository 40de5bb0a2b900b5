// The cloud's item and upload-answer records: what a minimal item reads as, the array form, and the
// values that refuse a record.
#include "server/cloud_sync/remote_item.h"

#include <gtest/gtest.h>

#include "common/json_record.h"

namespace tarvo::server::cloud_sync {
namespace {

// This is the inside of a JSON object without its braces, so item_text can append further members.
// It leaves out sizeBytes, which a record also needs, so each caller supplies a size or shows that
// its absence is refused.
constexpr const char* kRequired =
    R"("id":"csitem_1","category":"employee","logicalKey":"e1","displayName":"小王","revision":"3","contentSha256":"ab")";

// The argument must be empty or begin with a comma, because it is pasted directly behind the last
// member.
std::string item_text(const std::string& more) { return "{" + std::string(kRequired) + more + "}"; }

TEST(RemoteItemRecord, RequiredKeysAloneGiveTheAbsentValues) {
  // 18446744073709551615 is 2^64 - 1, so the size survives only if it is read as unsigned 64-bit,
  // not through a signed or floating type. The null originType reads as absent, and the unknown
  // key x is ignored.
  auto item =
      from_json_text<RemoteItem>(item_text(R"(,"sizeBytes":18446744073709551615,"originType":null,"x":[1])"));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->size_bytes, 18446744073709551615ull);
  EXPECT_FALSE(item->origin_type);
  EXPECT_FALSE(item->original_logical_key);
  EXPECT_TRUE(item->legacy_memory_buckets.empty());
  EXPECT_TRUE(item->contributing_device_ids.empty());
  EXPECT_FALSE(item->has_conflict);
  EXPECT_FALSE(item->is_conflict_copy);
  EXPECT_EQ(item->copy_kind, "");
}

TEST(RemoteItemRecord, RefusedValues) {
  // Text is passed rather than a parsed nlohmann object, which holds one value per key and would
  // hide the repeated id. 10.0 is whole in value but still refused, so the size has to be written
  // as an integer. Null is refused for the buckets, the conflict flag and the copy kind, though
  // originType accepts it.
  const std::pair<const char*, std::string> rows[] = {
      {"fraction size", item_text(R"(,"sizeBytes":10.0)")},
      {"negative size", item_text(R"(,"sizeBytes":-1)")},
      {"missing size", item_text("")},
      {"duplicate id", item_text(R"(,"sizeBytes":1,"id":"again")")},
      {"null buckets", item_text(R"(,"sizeBytes":1,"legacyMemoryBuckets":null)")},
      {"null conflict flag", item_text(R"(,"sizeBytes":1,"hasConflict":null)")},
      {"null copy kind", item_text(R"(,"sizeBytes":1,"copyKind":null)")},
      {"number id", R"({"id":1})"},
      {"text", R"("item")"},
      {"20 array values",
       R"(["i","c","k","n","1","h",1,null,null,null,null,[],null,null,null,[],false,false,"",""])"},
      {"6 array values", R"(["i","c","k","n","1","h"])"},
  };
  for (const auto& [what, text] : rows) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(from_json_text<RemoteItem>(text));
  }
  // The array form is read by position and holds at most 19 values. The 16th is the device list
  // and the 18th is is_conflict_copy; the 17th is false, so reading the wrong neighbour would fail
  // the check below.
  auto array = from_json_text<RemoteItem>(
      R"(["i","c","k","n","1","h",1,null,null,null,null,[],null,null,null,["d"],false,true,""])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->contributing_device_ids, std::vector<std::string>{"d"});
  EXPECT_TRUE(array->is_conflict_copy);
  // Seven values, ending with the size, are the shortest array accepted.
  EXPECT_TRUE(from_json_text<RemoteItem>(R"(["i","c","k","n","1","h",1])"));
}

TEST(RemoteItemRecord, UploadResponseNeedsBothMembers) {
  const std::string item = item_text(R"(,"sizeBytes":1)");
  auto both =
      upload_response_from_json(nlohmann::json::parse(R"({"conflictPreserved":true,"item":)" + item + "}"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->conflict_preserved);
  EXPECT_EQ(both->item.id, "csitem_1");
  EXPECT_FALSE(upload_response_from_json(nlohmann::json::parse(R"({"item":)" + item + "}")));
  // In array form the item comes first and the flag second, and a third value is refused.
  EXPECT_FALSE(upload_response_from_json(nlohmann::json::parse("[" + item + ",false,1]")));
  EXPECT_TRUE(upload_response_from_json(nlohmann::json::parse("[" + item + ",false]")));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
