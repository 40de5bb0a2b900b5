// The cloud queries of the read-only cloud-storage routes, and what reaches the loopback cloud: trimmed
// values, byte-wise encoding, the kept order, the dropped values and keys, the refused queries, and ids
// that could add a segment to the cloud path.
#include "web_api/cloud/cloud_query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

// Adds no state to CloudRoutes. The first two tests call the path builders directly; the others
// send requests through the server and look at its answers and at what the loopback cloud
// received.
class CloudQueryEncoding : public CloudRoutes {};

TEST_F(CloudQueryEncoding, ValuesAreTrimmedAndEncodedByteByByte) {
  struct Row {
    std::string value;
    // Empty when nothing is left after trimming, which means the parameter is dropped and not sent
    // with an empty value.
    std::optional<std::string> kept;
  };
  // Trimming comes before encoding: " a b/c " becomes "a b/c", then "a%20b%2Fc", so only inner
  // spaces are escaped. Escapes are per byte, not per character: "é" is two bytes in UTF-8 and
  // gives "%C3%A9". Letters, digits and - . _ ~ stay as they are.
  const Row rows[] = {
      {"skill", "skill"},
      {"  skill \t", "skill"},
      {" a b/c ", "a%20b%2Fc"},
      {"A-z.0_~", "A-z.0_~"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {"é", "%C3%A9"},
      {"\u3000x\u3000", "x"},  // ideographic space is white space too
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto trimmed = trimmed_query_value(row.value);
    // The encoder is called only when trimming left a value; the empty optional passes straight to
    // the comparison.
    EXPECT_EQ(trimmed ? std::optional<std::string>(encode_cloud_query_value(*trimmed)) : std::nullopt,
              row.kept);
  }
}

// One query goes to all three builders, and each takes only the fields its path knows: the list
// uses category, group and deleted; the page uses category, group, afterId and sort; conflicts use
// afterId alone.
TEST_F(CloudQueryEncoding, PartsKeepTheirOrderAndOnlyKnownValues) {
  struct Row {
    const char* name;
    CloudStorageItemsQuery query;
    std::string list;
    std::string page;
    std::string conflicts;
  };
  // The braces fill the query in the order category, group, afterId, sort, deleted. Group and sort
  // are trimmed and then matched exactly, case included: " updated " is kept while "UPDATED" and
  // "Content" are dropped without an error. A deleted of false adds nothing, the same as leaving
  // it out.
  const Row rows[] = {
      {"nothing", {}, "items", "items/page", "conflicts"},
      {"blanks only", {" ", "\t", " ", " ", false}, "items", "items/page", "conflicts"},
      {"every field",
       {" a b ", " conversation ", " x y ", "updated", true},
       "items?category=a%20b&group=conversation&deleted=true",
       "items/page?category=a%20b&group=conversation&afterId=x%20y&sort=updated",
       "conflicts?afterId=x%20y"},
      {"capitalised group and sort",
       {std::nullopt, "Content", std::nullopt, "UPDATED", false},
       "items",
       "items/page",
       "conflicts"},
      {"another grouping",
       {std::nullopt, "all", std::nullopt, " updated ", std::nullopt},
       "items",
       "items/page?sort=updated",
       "conflicts"},
      {"group content",
       {std::nullopt, "content", std::nullopt, std::nullopt, std::nullopt},
       "items?group=content",
       "items/page?group=content",
       "conflicts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cloud_items_list_path(row.query), row.list);
    EXPECT_EQ(cloud_items_page_path(row.query), row.page);
    EXPECT_EQ(cloud_conflicts_path(row.query), row.conflicts);
  }
  // The revision is handled as text, not parsed as a number: " 42 " is trimmed to 42, and "4 2+é"
  // is still passed on, encoded.
  EXPECT_EQ(cloud_changes_path(std::nullopt), "changes");
  EXPECT_EQ(cloud_changes_path("  "), "changes");
  EXPECT_EQ(cloud_changes_path(" 42 "), "changes?afterRevision=42");
  EXPECT_EQ(cloud_changes_path("4 2+é"), "changes?afterRevision=4%202%2B%C3%A9");
}

TEST_F(CloudQueryEncoding, ReachesTheCloudAsBuilt) {
  struct Row {
    const char* route;
    const char* target;
  };
  // The server decodes the query before the builders see it, so "%20a%20b%2Fc%20" arrives as " a
  // b/c " and leaves as "a%20b%2Fc". A plus decodes to a space, which is why "+skill+" is trimmed
  // to "skill" and "a+b" leaves as "a%20b". Parameters a route does not forward, such as limit, or
  // deleted on the page route, vanish without an error.
  const Row rows[] = {
      {"/cloud-storage/items/page?category=%20a%20b%2Fc%20&group=Content&sort=updated&limit=5",
       "/v1/cloud-storage/items/page?category=a%20b%2Fc&sort=updated"},
      {"/cloud-storage/items?category=+skill+&afterId=x&sort=updated&deleted=true",
       "/v1/cloud-storage/items?category=skill&deleted=true"},
      {"/cloud-storage/items?deleted=false", "/v1/cloud-storage/items"},
      {"/cloud-storage/items/page?deleted=true&afterId=%20c%201%20",
       "/v1/cloud-storage/items/page?afterId=c%201"},
      {"/cloud-storage/changes?afterRevision=%2042%20&limit=1", "/v1/cloud-storage/changes?afterRevision=42"},
      {"/cloud-storage/changes?afterRevision=+", "/v1/cloud-storage/changes"},
      {"/cloud-storage/conflicts?category=skill&group=content&afterId=a+b",
       "/v1/cloud-storage/conflicts?afterId=a%20b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route);
    auto r = send(net::HttpMethod::get, row.route);
    EXPECT_EQ(r.status(), 200) << r.text();
    // Stops the test here when nothing was asked, since back() on an empty container is undefined.
    ASSERT_FALSE(storage_targets().empty());
    // Targets pile up over the rows, so the last one belongs to the request just sent.
    EXPECT_EQ(storage_targets().back(), row.target);
  }
}

// Two kinds of refusal: a query that cannot be read is answered 400, and an id that would change
// the shape of the cloud path is answered 502.
TEST_F(CloudQueryEncoding, RefusesUnreadableQueriesAndUnsafeIds) {
  static constexpr const char* kBadId = R"({"error":"云端存储请求路径无效"})";
  struct Row {
    net::HttpMethod method;
    const char* route;
    int status;
    const char* starts;
    const char* body = nullptr;  // a POST's or PUT's, else "{}"
  };
  // Only the words true and false are read for deleted; "1", "yes" and an empty value are refused,
  // and so is a repeated key even when both values agree. The conflicts route refuses a bad
  // deleted although its cloud path never carries one. Ids are judged after decoding: "x%2Fy" is
  // "x/y", two segments, and "a%3F" is "a?", which would start a query.
  const Row rows[] = {
      {net::HttpMethod::get, "/cloud-storage/items?deleted=yes", 400, "Failed to deserialize query string"},
      {net::HttpMethod::get, "/cloud-storage/items?deleted=1", 400, "Failed to deserialize query string"},
      {net::HttpMethod::get, "/cloud-storage/items?deleted=", 400, "Failed to deserialize query string"},
      {net::HttpMethod::get, "/cloud-storage/items?deleted=true&deleted=true", 400,
       "Failed to deserialize query string"},
      {net::HttpMethod::get, "/cloud-storage/conflicts?deleted=yes", 400,
       "Failed to deserialize query string"},
      {net::HttpMethod::get, "/cloud-storage/changes?afterRevision=1&afterRevision=2", 400,
       "Failed to deserialize query string"},
      // An id that is not one plain segment makes a path the cloud-storage client refuses: 502, nothing asked.
      {net::HttpMethod::get, "/cloud-storage/items/x%2Fy", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/%2E%2E", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/..%2F", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/%2E%2E%2Fconflicts", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/a%3F", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/%3F", 502, kBadId},
      {net::HttpMethod::get, "/cloud-storage/items/a%23b", 502, kBadId},
      {net::HttpMethod::del, "/cloud-storage/items/a%20b", 502, kBadId},
      {net::HttpMethod::post, "/cloud-storage/items/a%3Fb/restore", 502, kBadId},
      {net::HttpMethod::post, "/cloud-storage/items/..%2F/save-as", 502, kBadId, R"({"saveAuthorization":"a"})"},
      {net::HttpMethod::post, "/cloud-storage/conflicts/%2E%2E/resolve", 502, kBadId},
      {net::HttpMethod::del, "/cloud-storage/devices/d%2F1", 502, kBadId},
      {net::HttpMethod::put, "/cloud-storage/devices/..%2F", 502, kBadId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.route);
    // A row's own body wins; otherwise POST and PUT send "{}", and GET and DELETE send no body.
    auto r = send(row.method, row.route,
                  row.body ? std::optional<std::string>(row.body)
                  : row.method == net::HttpMethod::post || row.method == net::HttpMethod::put
                      ? std::optional<std::string>("{}")
                      : std::nullopt);
    EXPECT_EQ(r.status(), row.status);
    // rfind with position 0 can match only at the start, so it yields 0 when the text begins with
    // the expected words and npos otherwise.
    EXPECT_EQ(r.text().rfind(row.starts, 0), 0u) << r.text();
  }
  // Checked once after the loop, so a single request let through by any row fails here. The
  // refusals must also leave no state file in the user's folder.
  EXPECT_TRUE(storage_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(user_root() / "cloud-storage" / "state.json"));
}

TEST_F(CloudQueryEncoding, PassesTheStoreAndItsErrorsThrough) {
  // A page of one item spreads the two stored items over two pages, so both values of hasMore and
  // the cursor are exercised.
  cloud_->set_storage_page_size(1);
  for (const char* id : {"i1", "i2"}) {
    tarvo::test::StoredItem item;
    item.id = id;
    item.category = "skill";
    item.logical_key = std::string("k-") + id;
    item.content.content = id;
    cloud_->put_stored_item(item);
  }
  auto first = json::parse(send(net::HttpMethod::get, "/cloud-storage/items/page").text());
  EXPECT_EQ(first["items"].size(), 1u);
  EXPECT_EQ(first["hasMore"], true);
  // The cursor from the first answer goes back as afterId, and the second page must then begin
  // with i2, neither repeating i1 nor skipping ahead.
  auto second = json::parse(send(net::HttpMethod::get, "/cloud-storage/items/page?afterId=" +
                                                           first["nextCursor"].get<std::string>())
                                .text());
  EXPECT_EQ(second["items"][0]["id"], "i2");
  EXPECT_EQ(second["hasMore"], false);

  // The id c9 is a plain segment but names no stored conflict, so the request reaches the cloud
  // and its own 404 and error body come back, unlike the 502 for a malformed id.
  auto missing = send(net::HttpMethod::post, "/cloud-storage/conflicts/c9/resolve", "{}");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(json::parse(missing.text()), (json{{"error", "冲突不存在"}, {"code", "conflict_not_found"}}));
  // Stored only after the 404 check; the same conflict is then listed and resolved.
  cloud_->put_storage_conflict({{"id", "c1"}});
  EXPECT_EQ(json::parse(send(net::HttpMethod::get, "/cloud-storage/conflicts").text())["items"].size(), 1u);
  auto resolved = send(net::HttpMethod::post, "/cloud-storage/conflicts/c1/resolve", R"({"keep":"local"})");
  EXPECT_EQ(resolved.status(), 200) << resolved.text();
  // The page's body must reach the cloud unchanged; the resolve was the latest request, so it is
  // the last one recorded.
  EXPECT_EQ(storage_requests().back().body, R"({"keep":"local"})");
}

}  // namespace
}  // namespace tarvo::web_api::test
