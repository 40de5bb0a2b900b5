/*
 * Runs the web search tool: reads the model's input, adds years to the query if it names none, and
 * returns a numbered list as text. execute_web_search drives it, trying the cloud search first
 * when there is a key source and falling back to Bing when that gives an error or no results. An
 * empty string from the cloud side means "no results" and is what triggers the quiet fallback.
 * Failures of the two searches go to the log, and the caller gets one general notice.
 */
#include "llm/tool_executor/search.h"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/cloud_endpoints.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/not_signed_in.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging.h"
#include "net/http_client_async.h"

namespace tarvo::llm::tool_executor {

namespace {

constexpr const char* kTarget = "app_lib::llm::tool_executor::search";
constexpr std::size_t kBodyPreviewChars = 500;

// The result refers into `object` or to a static empty string, so no copy is made, but `object`
// must outlive it.
const std::string& string_member(const nlohmann::json& object, const char* key) {
  static const std::string empty;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

// The first `n` characters (scalar values) of `text`.
std::string key_list(const nlohmann::json& answer) {
  // Gives text such as ["code", "msg"] for the warning about an unknown answer shape; a non-object
  // gives [].
  std::string out = "[";
  if (answer.is_object()) {
    bool first = true;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += json_quote(it.key());
    }
  }
  out += "]";
  return out;
}

// Returns a pointer into `object`, or nullptr when it is no object, lacks the key or holds another
// type. That lets callers walk down nested JSON without exceptions.
const nlohmann::json* member_of_type(const nlohmann::json& object, const char* key,
                                     nlohmann::json::value_t type) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->type() == type ? &*it : nullptr;
}

// data.webPages.value, when every step is there with its type.
const nlohmann::json* web_pages_value(const nlohmann::json& answer) {
  using T = nlohmann::json::value_t;
  const auto* data = member_of_type(answer, "data", T::object);
  const auto* pages = data ? member_of_type(*data, "webPages", T::object) : nullptr;
  return pages ? member_of_type(*pages, "value", T::array) : nullptr;
}

}  // namespace

// Only a missing or non-string query fails; an empty string is accepted. A max_results that is
// negative, fractional or not a number is ignored and the default of WebSearchInput stays.
Result<WebSearchInput> read_web_search_input(const nlohmann::json& input) {
  WebSearchInput out;
  const auto* query =
      input.is_object() ? member_of_type(input, "query", nlohmann::json::value_t::string) : nullptr;
  if (query == nullptr) return fail("Missing required: query");
  out.query = query->get<std::string>();
  if (input.contains("max_results")) {
    const auto& v = input.at("max_results");
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      // Clamped before the narrowing cast: 5000000000 becomes 4294967295, where a bare cast would
      // wrap to 705032704.
      out.max_results = n > kMax ? kMax : static_cast<std::uint32_t>(n);
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      const auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
      out.max_results = n > kMax ? kMax : static_cast<std::uint32_t>(n);
    }
  }
  return out;
}

// Leaves a query alone if it already contains a year from 2020 to 2030, otherwise appends last
// year and this one to favour recent pages.
std::string effective_search_query(std::string_view query, int local_year) {
  // Four consecutive characters, not bytes: a digit next to a multi-byte character must not be split.
  int run = 0;
  int value = 0;  // the last four digits of the current run of digits
  std::size_t pos = 0;
  while (pos < query.size()) {
    const char32_t c = unicode::next_scalar(query, pos);
    if (c >= U'0' && c <= U'9') {
      ++run;
      // The remainder keeps a sliding window over the last four digits: for "12024" the value goes
      // 1, 12, 120, 1202, 2024, so the year is found inside a longer number too.
      value = (value * 10 + static_cast<int>(c - U'0')) % 10000;
      if (run >= 4 && value >= 2020 && value <= 2030) return std::string(query);
    } else {
      // Any other character breaks the run, so "20 24" is not read as 2024.
      run = 0;
      value = 0;
    }
  }
  // With local_year 2025, "rust news" becomes "rust news 2024-2025".
  return fmt::format("{} {:04}-{:04}", query, local_year - 1, local_year);
}

int local_year_of(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // If the local conversion fails, the UTC year is used, which can differ only around New Year.
  // The _r variants write to `local` and not to a buffer shared between threads.
  if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);
  return local.tm_year + 1900;
}

// The closing blank line separates entries, so callers can simply concatenate them.
std::string format_search_entry(std::size_t number, std::string_view title, std::string_view url,
                                std::string_view snippet) {
  return fmt::format("{}. **{}**\n   URL: {}\n   {}\n\n", number, title, url, snippet);
}

std::string format_search_items(const std::vector<search::SearchResultItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += format_search_entry(i + 1, items[i].title, items[i].url, items[i].snippet);
  return out;
}

// Understands two answer shapes and tries data.webPages.value first. If that array exists, even
// empty, "results" is not looked at. An unknown shape is logged and gives an empty string, the
// same as no hits.
std::string cloud_search_results_text(const nlohmann::json& answer) {
  std::string out;
  if (const auto* value = web_pages_value(answer)) {
    std::size_t number = 0;
    for (const auto& element : *value) {
      // Numbers follow positions: a skipped element keeps its number from the next one.
      ++number;
      // Stands in for an element that is not an object. Being a static lvalue, it lets the
      // conditional bind a reference without copying the element.
      static const nlohmann::json no_object = nlohmann::json::object();
      const auto& e = element.is_object() ? element : no_object;
      const std::string& title = string_member(e, "name");
      const std::string& url = string_member(e, "url");
      // An entry needs a title or a URL to be useful. With three elements whose second has
      // neither, the list shows numbers 1 and 3.
      if (title.empty() && url.empty()) continue;
      const std::string& summary = string_member(e, "summary");
      // The summary is preferred, with the snippet as its substitute.
      out += format_search_entry(number, title, url, summary.empty() ? string_member(e, "snippet") : summary);
    }
    return out;
  }
  if (const auto* results = member_of_type(answer, "results", nlohmann::json::value_t::array)) {
    std::size_t number = 0;
    for (const auto& element : *results) {
      static const nlohmann::json no_object = nlohmann::json::object();
      const auto& e = element.is_object() ? element : no_object;
      // Unlike the branch above, no element is skipped here: a malformed one appears as an entry
      // with empty fields.
      out += format_search_entry(++number, string_member(e, "title"), string_member(e, "url"),
                                 string_member(e, "content"));
    }
    return out;
  }
  // The preview is cut by characters, not bytes, so the log line stays valid UTF-8.
  TLOG_WARN(kTarget, "[cloud_search] response missing `results` array. top-level keys={}, body_preview={}",
            key_list(answer), unicode::first_scalars(to_json_text(answer), kBodyPreviewChars));
  return out;
}

// Limits connecting to 15 seconds and the whole exchange to 30. If those options cannot be built,
// a client with default options is used, so the function always has one to return.
net::HttpClient web_search_http_client() {
  // A function-local static: built once, and a second first user waits for that build.
  static const net::HttpClient client = [] {
    net::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.timeout = std::chrono::seconds(30);
    auto built = net::HttpClient::build(options);
    if (built) return std::move(*built);
    return net::HttpClient(net::HttpClientOptions{});
  }();
  return client;
}

// Parameters are taken by value because a coroutine can outlive the caller's temporaries;
// references could dangle after the first suspension.
async::Task<Result<std::string>> cloud_search(net::HttpClient client, std::string tenant_base_url,
                                              std::string session_key, std::string query,
                                              std::uint32_t max_results) {
  nlohmann::json body = nlohmann::json::object();
  body["query"] = std::move(query);
  body["max_results"] = max_results;
  auto request = net::HttpRequest::post(tenant_base_url + "/v1/search");
  request.bearer(session_key);
  request.json(to_json_text(body));

  // A copy: the exchange lives only while a copy of its client does, so `client` stays here until the end.
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer) co_return fail(answer.error().full_text());
  const std::string text = answer->text();
  // An error status prefers the server's own error.message and falls back to the status number
  // when the body is not JSON or lacks that text.
  if (!answer->is_success()) {
    auto parsed = parse_json(text);
    if (parsed && parsed->is_object()) {
      const auto* error = member_of_type(*parsed, "error", nlohmann::json::value_t::object);
      const auto* message =
          error ? member_of_type(*error, "message", nlohmann::json::value_t::string) : nullptr;
      if (message != nullptr) co_return fail("云端搜索失败: " + message->get<std::string>());
    }
    co_return fail(fmt::format("云端搜索失败 ({})", answer->status()));
  }
  auto parsed = parse_json(text);
  // A successful status with a body that is not JSON is still a failure, which sends the caller on
  // to Bing.
  if (!parsed) co_return fail(parsed.error().full_text());
  co_return cloud_search_results_text(*parsed);
}

async::Task<Result<std::string>> execute_web_search(nlohmann::json input,
                                                    std::shared_ptr<SessionKeySource> keys,
                                                    WebSearchOptions options) {
  auto read = read_web_search_input(input);
  if (!read) co_return tl::unexpected(read.error());
  // The clock can be supplied through the options, which makes the appended years predictable.
  const auto now = options.wall_clock ? options.wall_clock() : std::chrono::system_clock::now();
  const std::string query = effective_search_query(read->query, local_year_of(now));
  const std::uint32_t max_results = read->max_results;

  // Without a key source the cloud is skipped and the search starts at Bing.
  if (keys != nullptr) {
    std::optional<std::string> failure;
    auto key = co_await keys->get_session_key();
    // This case ends the search with no fallback, so it must be tested before the general handling
    // of a missing key.
    if (!key && key.error().message() == kOwnerSignedOutText) co_return fail(kOwnerSignedOutText);
    if (!key) {
      // Nobody signed in: the cloud is skipped without a word.
      if (key.error().message().find(kNotSignedInText) == std::string::npos) failure = key.error().message();
    } else {
      std::string base = options.tenant_base_url ? *options.tenant_base_url
                                                 : auth::resolve_cloud_base_urls(is_beta_version()).tenant;
      net::HttpClient client = options.cloud_client ? *options.cloud_client : web_search_http_client();
      auto found =
          co_await cloud_search(std::move(client), std::move(base), std::move(*key), query, max_results);
      if (!found) {
        failure = found.error().full_text();
      } else if (!found->empty()) {
        // Non-empty cloud results end the search, so the two sources are not mixed.
        co_return std::move(*found);
      } else {
        TLOG_INFO(kTarget, "Cloud search returned empty results, trying Bing fallback");
      }
    }
    if (failure) TLOG_INFO(kTarget, "Cloud search failed, trying Bing fallback: {}", *failure);
  }

  // Bing receives the same query, years included, and the same limit. This is the last use of
  // `options`, so the site can be moved out.
  auto items = co_await search::bing_search(query, max_results, std::move(options.bing_site));
  if (!items) {
    TLOG_INFO(kTarget, "Bing search failed: {}", items.error().full_text());
  } else if (items->empty()) {
    TLOG_INFO(kTarget, "Bing returned empty results");
  } else {
    co_return format_search_items(*items);
  }
  // Reached when Bing failed or found nothing. The details are in the log, not in the returned
  // error.
  co_return fail(std::string(kSearchUnavailableNotice));
}

}  // namespace tarvo::llm::tool_executor
