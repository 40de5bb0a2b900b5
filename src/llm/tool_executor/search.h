#pragma once
// The web search executor, the body of the WebSearch tool's call: the cloud search service of the signed-in
// account first, the web results page (search/bing.h) when the cloud cannot be used or finds nothing, and a
// fixed notice telling the model that search is unavailable when neither yields results.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"
#include "search/bing.h"

namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::llm::tool_executor {

// The failure of a search that found nothing anywhere; the model is told not to invent results.
inline constexpr std::string_view kSearchUnavailableNotice =
    "[搜索不可用] 搜索引擎暂时无法访问。请基于已有知识回答，不要编造搜索结果。";

struct WebSearchInput {
  std::string query;
  std::uint32_t max_results = 5;
};

// "query" must be a string ("Missing required: query"); "max_results" counts only as a non-negative integer
// (anything else means 5), with no upper bound beyond the 32-bit range it is carried in.
Result<WebSearchInput> read_web_search_input(const nlohmann::json& input);

// The query unchanged when any four consecutive characters are digits reading 2020 to 2030 (also inside a
// longer number); otherwise the query followed by " <year - 1>-<year>".
std::string effective_search_query(std::string_view query, int local_year);
// The calendar year of `t` in the local time zone.
int local_year_of(std::chrono::system_clock::time_point t);

// One entry of the result text: "<n>. **<title>**\n   URL: <url>\n   <snippet>\n\n".
std::string format_search_entry(std::size_t number, std::string_view title, std::string_view url,
                                std::string_view snippet);
// The items of a results page as entries numbered from 1.
std::string format_search_items(const std::vector<search::SearchResultItem>& items);

// The result text of a cloud answer of either shape (data.webPages.value[] or results[]); empty, with a
// warning naming the top-level keys, for any other answer. The answer is written out in full.
std::string cloud_search_results_text(const nlohmann::json& answer);

// The process-wide client of the cloud search: made on first use (concurrent first users share that one
// build) with a 15 s connect timeout and a 30 s limit on the whole exchange, or with default settings when
// those cannot be used. It adds no headers of its own.
net::HttpClient web_search_http_client();

// One cloud search: POST <tenant base>/v1/search with the bearer session key and {"query","max_results"}.
// The result text (possibly empty) or the failure ("云端搜索失败: <message>", "云端搜索失败 (<status>)",
// a transport error, an unparseable answer).
async::Task<Result<std::string>> cloud_search(net::HttpClient client, std::string tenant_base_url,
                                              std::string session_key, std::string query,
                                              std::uint32_t max_results);

struct WebSearchOptions {
  // The wall clock whose local year the effective query uses; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // The web results page; default: the public engine.
  search::BingSite bing_site = search::default_bing_site();
  // The cloud's tenant base URL; none: resolve_cloud_base_urls at the call.
  std::optional<std::string> tenant_base_url;
  // The client of the cloud search; none: web_search_http_client().
  std::optional<net::HttpClient> cloud_client;
};

// One WebSearch call: the result text, or the failure message ("Missing required: query" or the notice).
// The cloud goes under the key of `keys` (the turn's account's); without keys, or without a key to have,
// the cloud is skipped. Once the turn's account is no longer signed in the search fails with that
// (kOwnerSignedOutText): nothing is looked up for it under the next account, nor anywhere else.
async::Task<Result<std::string>> execute_web_search(nlohmann::json input,
                                                    std::shared_ptr<SessionKeySource> keys,
                                                    WebSearchOptions options);

}  // namespace tarvo::llm::tool_executor
