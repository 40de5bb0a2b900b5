/*
 * Turns the front end's query into relative cloud paths in two steps: a strict read that keeps an
 * absent key apart from an empty one, then builders that append the usable values in a fixed
 * order. Free values are trimmed and then percent-encoded before they are joined, while fixed
 * words such as "updated" go in as they stand. Ids from a route's path are treated differently:
 * they are checked rather than encoded, and refused unless encoding would leave them unchanged.
 */
#include "web_api/cloud/cloud_query.h"

#include <nlohmann/json.hpp>

#include "common/path_text.h"
#include "common/unicode.h"

namespace tarvo::web_api {

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The member has to be a JSON string: get throws on any other type.
  return it->get<std::string>();
}

void add_part(std::string& query, std::string_view key, std::string_view encoded) {
  // The separator depends on what is already written, so a skipped first value leaves no stray
  // "&": without a category, afterId "7" gives "afterId=7".
  query += query.empty() ? "" : "&";
  query += key;
  query += '=';
  query += encoded;
}

void add_value(std::string& query, std::string_view key, const std::optional<std::string>& value) {
  if (auto kept = trimmed_query_value(value)) add_part(query, key, encode_cloud_query_value(*kept));
}

// `group` only when it names one of the two groupings exactly (case counts); anything else is dropped.
void add_group(std::string& query, const std::optional<std::string>& group) {
  auto kept = trimmed_query_value(group);
  // Compared after trimming, so " content " is sent as "content"; both words are plain letters and
  // need no encoding.
  if (kept && (*kept == "content" || *kept == "conversation")) add_part(query, "group", *kept);
}

std::string with_query(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

}  // namespace

tl::expected<CloudStorageItemsQuery, Rejection> read_cloud_storage_items_query(
    const net::ServerRequest& request) {
  auto object = query_object(request);
  if (!object) return tl::unexpected(object.error());
  CloudStorageItemsQuery out;
  out.category = text_member(*object, "category");
  out.group = text_member(*object, "group");
  out.after_id = text_member(*object, "afterId");
  out.sort = text_member(*object, "sort");
  // An absent key leaves `deleted` unset; "True", "1" or an empty value is refused.
  if (auto deleted = text_member(*object, "deleted")) {
    if (*deleted == "true") {
      out.deleted = true;
    } else if (*deleted == "false") {
      out.deleted = false;
    } else {
      return tl::unexpected(
          extract_detail::query_failure("deleted: provided string was not `true` or `false`"));
    }
  }
  return out;
}

std::optional<std::string> trimmed_query_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view kept = unicode::trim(*value);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::string encode_cloud_query_value(std::string_view value) { return percent_encode_segment(value); }

std::string cloud_items_list_path(const CloudStorageItemsQuery& query) {
  std::string parts;
  add_value(parts, "category", query.category);
  add_group(parts, query.group);
  // Unset and false give the same path, without the key.
  if (query.deleted.value_or(false)) add_part(parts, "deleted", "true");
  return with_query("items", parts);
}

std::string cloud_items_page_path(const CloudStorageItemsQuery& query) {
  std::string parts;
  add_value(parts, "category", query.category);
  add_group(parts, query.group);
  add_value(parts, "afterId", query.after_id);
  if (auto sort = trimmed_query_value(query.sort); sort && *sort == "updated")
    add_part(parts, "sort", "updated");
  return with_query("items/page", parts);
}

std::string cloud_conflicts_path(const CloudStorageItemsQuery& query) {
  std::string parts;
  add_value(parts, "afterId", query.after_id);
  return with_query("conflicts", parts);
}

std::string cloud_changes_path(const std::optional<std::string>& after_revision) {
  std::string parts;
  add_value(parts, "afterRevision", after_revision);
  return with_query("changes", parts);
}

tl::expected<std::string, ApiError> cloud_path_id(std::string_view id) {
  // "a/b" encodes to "a%2Fb", differs and is refused. The dots need their own test: they are
  // unreserved, so the comparison alone would let "." and ".." through.
  if (id.empty() || id == "." || id == ".." || percent_encode_segment(id) != id)
    // The cloud-storage client refuses such a path before anything is sent; its failure is a 502.
    return tl::unexpected(ApiError::with_status("云端存储请求路径无效", std::nullopt, 502));
  return std::string(id);
}

}  // namespace tarvo::web_api
