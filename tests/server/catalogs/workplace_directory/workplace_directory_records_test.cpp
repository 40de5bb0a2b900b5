// The catalog records: defaults for every missing key, strict kinds and integer widths, array forms,
// unknown keys dropped, and the two writers (declaration order, sorted value).
#include "server/catalogs/workplace_directory/workplace_directory_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tarvo::server {
namespace {

// Checks how catalog text is decoded into records and how the records are written back. Decoding
// fills missing keys with defaults but is strict about kinds, integer widths, repeated keys and
// trailing text. Writing comes in two forms, a pretty text in a fixed key order and a JSON value
// with sorted keys. Most tests feed small literals and look for fragments of the error; this
// helper turns a decode into such a text, giving "(accepted)" when nothing was refused, so an
// unexpected success shows up in the comparison.
std::string refusal(std::string_view text) {
  auto decoded = catalogs::workplace_directory::decode_workplace_directory_text(text);
  return decoded ? std::string("(accepted)") : decoded.error().message();
}

TEST(WorkplaceDirectoryRecords, EmptyObjectAndEmptyArrayAreTheDefaultCatalog) {
  // An empty array works because a record may also be given as the array of its members, and here
  // all of them are missing. Blanks and line breaks around the value do not matter.
  for (std::string_view body : {"{}", "[]", " \n{ } \t"}) {
    auto decoded = catalogs::workplace_directory::decode_workplace_directory_bytes(body);
    ASSERT_TRUE(decoded) << body << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, catalogs::workplace_directory::WorkplaceDirectoryResponse{}) << body;
  }
}

TEST(WorkplaceDirectoryRecords, AnythingButARecordIsRefusedNamingTheRecordExpected) {
  const struct {
    const char* body;
    const char* expectation;
  } cases[] = {
      {"null", "struct WorkplaceDirectoryResponse"},
      {R"("catalog")", "struct WorkplaceDirectoryResponse"},
      {"7", "struct WorkplaceDirectoryResponse"},
      {R"({"categories":["office"]})", "struct WorkplaceDirectoryCategory"},
      {R"({"categories":[{"display":true}]})", "struct WorkplaceDirectoryDisplayText"},
      {R"({"items":[null]})", "struct WorkplaceDirectoryItem"},
      {R"({"items":[{"requiredSkills":[1]}]})", "struct WorkplaceDirectoryRequiredSkill"},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(c.body);
    // The message has to name the innermost record that failed, so a bad display inside a category
    // is reported as the display text and not as the category.
    EXPECT_NE(text.find(c.expectation), std::string::npos) << c.body << " -> " << text;
    EXPECT_NE(text.find("invalid type"), std::string::npos) << c.body << " -> " << text;
  }
}

TEST(WorkplaceDirectoryRecords, ValuesMustHaveTheirKindAndIntegersTheirWidth) {
  const struct {
    const char* item;
    bool accepted;
  } cases[] = {
      {R"({"sortOrder":2147483647})", true},
      {R"({"sortOrder":-2147483648})", true},
      {R"({"sortOrder":2147483648})", false},
      {R"({"sortOrder":-2147483649})", false},
      {R"({"sortOrder":1.5})", false},
      {R"({"sortOrder":"3"})", false},
      {R"({"sortOrder":3.0})", false},
      {R"({"manifestSize":9223372036854775807})", true},
      {R"({"manifestSize":-9223372036854775808})", true},
      {R"({"manifestSize":9223372036854775808})", false},
      {R"({"manifestSize":1e3})", false},
      {R"({"featured":null})", false},
      {R"({"featured":1})", false},
      {R"({"resourceId":null})", false},
      {R"({"resourceId":5})", false},
      {R"({"display":{"examples":"one"}})", false},
      {R"({"display":{"examples":[1]}})", false},
      {R"({"requiredSkills":null})", false},
  };
  for (const auto& c : cases) {
    // Each fragment is wrapped as the only item of a catalog, so nothing but the item decides the
    // outcome.
    const std::string body = std::string(R"({"items":[)") + c.item + "]}";
    auto decoded = catalogs::workplace_directory::decode_workplace_directory_bytes(body);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.item << " -> " << (decoded ? "" : decoded.error().message());
  }
  // A number too large for its field is an "invalid value", while a fraction is an "invalid type".
  EXPECT_NE(refusal(R"({"schemaVersion":2147483648})").find("invalid value"), std::string::npos);
  EXPECT_NE(refusal(R"({"categories":[{"resourceCount":1.5}]})").find("invalid type"), std::string::npos);
}

TEST(WorkplaceDirectoryRecords, AnItemWithOnlyAnIdIsWrittenBackWithEveryKeyInOrder) {
  auto decoded = catalogs::workplace_directory::decode_workplace_directory_text(R"({"items":[{"resourceId":"emp-1","extra":{"a":[1,null]}}]})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The two keys given become fifteen: "extra" is dropped and the missing ones appear with their
  // defaults. The catalog cache file holds exactly this text, so a change of order or indentation
  // changes the files written to disk.
  EXPECT_EQ(catalogs::workplace_directory::workplace_directory_pretty_text(*decoded),
            "{\n"
            "  \"schemaVersion\": 0,\n"
            "  \"categories\": [],\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"resourceType\": \"\",\n"
            "      \"resourceId\": \"emp-1\",\n"
            "      \"version\": \"\",\n"
            "      \"scope\": \"\",\n"
            "      \"category\": \"\",\n"
            "      \"workplaceCategoryId\": \"\",\n"
            "      \"featured\": false,\n"
            "      \"sortOrder\": 0,\n"
            "      \"display\": {\n"
            "        \"name\": \"\",\n"
            "        \"description\": \"\",\n"
            "        \"tagline\": \"\",\n"
            "        \"examples\": []\n"
            "      },\n"
            "      \"icon\": \"\",\n"
            "      \"manifestUrl\": \"\",\n"
            "      \"manifestSha256\": \"\",\n"
            "      \"manifestSize\": 0,\n"
            "      \"minDesktopVersion\": \"\",\n"
            "      \"requiredSkills\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(WorkplaceDirectoryRecords, ADuplicateKeyIsRefusedByName) {
  // A parsed JSON object keeps one value per key, so the repetition has to be caught during
  // reading; afterwards either "a" or "b" would simply be gone.
  const std::string text = refusal(R"({"items":[{"resourceId":"a","resourceId":"b"}]})");
  EXPECT_NE(text.find("duplicate field"), std::string::npos) << text;
  EXPECT_NE(text.find("resourceId"), std::string::npos) << text;
}

TEST(WorkplaceDirectoryRecords, RecordsReadFromTheArrayOfTheirMembers) {
  // The members are matched by position: the id first, then the display. The display itself is
  // given as an object, so both forms can be mixed.
  auto decoded = catalogs::workplace_directory::decode_workplace_directory_text(R"({"categories":[["office",{"name":"办公"}]]})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->categories.size(), 1u);
  const auto& category = decoded->categories[0];
  EXPECT_EQ(category.category_id, "office");
  EXPECT_EQ(category.display.name, "办公");
  // The array ended after two members, so the remaining four take their defaults, just as missing
  // keys do.
  EXPECT_EQ(category.icon, "");
  EXPECT_EQ(category.color, "");
  EXPECT_EQ(category.sort_order, 0);
  EXPECT_EQ(category.resource_count, 0);
  // A category has six members. Six elements are accepted, as the next line shows, and a seventh
  // is refused instead of being ignored.
  EXPECT_EQ(refusal(R"({"categories":[["a",{},"i","c",1,2,"more"]]})").find("(accepted)"), std::string::npos);
  EXPECT_EQ(refusal(R"({"categories":[["a",{},"i","c",1,2]]})"), "(accepted)");
}

TEST(WorkplaceDirectoryRecords, TheValueKeepsEveryMemberWithKeysInByteOrder) {
  auto decoded = catalogs::workplace_directory::decode_workplace_directory_text(
      R"({"items":[{"resourceType":"plugin_bundle","manifestSize":42,"minDesktopVersion":"9.9"}],)"
      R"("categories":[{"categoryId":"c","sortOrder":3}]})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The kind is kept as plain text, so a catalog with kinds unknown to this program still decodes
  // and is written back whole.
  EXPECT_EQ(decoded->items[0].resource_type, "plugin_bundle") << "other kinds are carried through";
  const nlohmann::json value = catalogs::workplace_directory::workplace_directory_value(*decoded);
  std::vector<std::string> keys;
  for (auto it = value["categories"][0].begin(); it != value["categories"][0].end(); ++it) keys.push_back(it.key());
  // Sorted by key, so "color" and "display" stand before "icon", whereas the array form above puts
  // the display second and the icon third.
  EXPECT_EQ(keys, (std::vector<std::string>{"categoryId", "color", "display", "icon", "resourceCount", "sortOrder"}));
  // Only three keys were given; the other twelve are there with their defaults.
  EXPECT_EQ(value["items"][0].size(), 15u);
  EXPECT_EQ(value["items"][0]["manifestSize"], 42);
  // The first forty characters are enough to show the sorting at both levels: the input had items
  // first, but categories leads the output, and color follows categoryId.
  EXPECT_EQ(to_json_text(value).substr(0, 40), R"({"categories":[{"categoryId":"c","color")");
  // Written and read back, the catalog is the same.
  auto again = catalogs::workplace_directory::decode_workplace_directory_text(catalogs::workplace_directory::workplace_directory_pretty_text(*decoded));
  ASSERT_TRUE(again);
  // The defaults written out in the text read back as the same values, so equality holds for keys
  // the input never had.
  EXPECT_EQ(*again, *decoded);
}

TEST(WorkplaceDirectoryRecords, BadBytesAndTrailingTextAreRefused) {
  // The byte 0xff never occurs in UTF-8, so the text is refused as a whole, although the JSON
  // around it is well formed.
  EXPECT_FALSE(catalogs::workplace_directory::decode_workplace_directory_bytes(std::string("{\"items\":[{\"resourceId\":\"\xff\"}]}")));
  EXPECT_FALSE(catalogs::workplace_directory::decode_workplace_directory_bytes("{} {}"));
  EXPECT_FALSE(catalogs::workplace_directory::decode_workplace_directory_bytes("{\"items\":["));
  // Empty input is an error and not the default catalog; that takes at least "{}" or "[]".
  EXPECT_FALSE(catalogs::workplace_directory::decode_workplace_directory_bytes(""));
}

}  // namespace
}  // namespace tarvo::server
