#pragma once
// The cloud paths of the read-only cloud-storage routes: the front end's query read strictly, then only
// the values the cloud understands put into the cloud's query, trimmed, blank ones left out, each byte
// outside the unreserved set written as "%XX" (so a blank is "%20", never "+"). Ids taken from a route's
// path go into the cloud path as one encoded segment, which the cloud-storage client refuses to send when
// it is not plain, so an id can never add a segment, a query or a fragment.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "net/http_server.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

// The query of the item list, item page and conflict list routes.
struct CloudStorageItemsQuery {
  std::optional<std::string> category;
  std::optional<std::string> group;
  std::optional<std::string> after_id;  // "afterId"
  std::optional<std::string> sort;
  std::optional<bool> deleted;  // exactly "true" or "false"
};

// Form-decoded; a key given twice, or a `deleted` other than "true"/"false", is the 400 query refusal.
// Keys the record does not have are ignored.
tl::expected<CloudStorageItemsQuery, Rejection> read_cloud_storage_items_query(
    const net::ServerRequest& request);

// Trimmed of Unicode White_Space; none when nothing is left.
std::optional<std::string> trimmed_query_value(const std::optional<std::string>& value);
// Every UTF-8 byte but letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string encode_cloud_query_value(std::string_view value);

// "items" or "items?category=..&group=..&deleted=true".
std::string cloud_items_list_path(const CloudStorageItemsQuery& query);
// "items/page" with category, group, afterId and sort, in that order.
std::string cloud_items_page_path(const CloudStorageItemsQuery& query);
// "conflicts" or "conflicts?afterId=..".
std::string cloud_conflicts_path(const CloudStorageItemsQuery& query);
// "changes" or "changes?afterRevision=..".
std::string cloud_changes_path(const std::optional<std::string>& after_revision);

// The id as one path segment of the cloud's path, or the cloud-storage client's refusal of the path (502
// "云端存储请求路径无效", nothing sent) for an id that is empty, "." or "..", or holds any byte outside
// letters, digits and "-._~": such an id could add a segment, a query or a fragment.
tl::expected<std::string, ApiError> cloud_path_id(std::string_view id);

}  // namespace tarvo::web_api
