/*
 * Fetches a search results page over HTTP and cuts it into result items by searching for fixed
 * text markers. bing_search sends the request and hands the page to parse_bing_results, which
 * splits it at the block marker; the helpers then look for a heading, a link and a snippet inside
 * one block at a time. A block without a usable title or link gives no item, while a missing
 * snippet only leaves that field empty. The helpers work on views into the page, but the returned
 * items own their strings and may outlive it.
 */
#include "search/bing.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/text_between.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"

namespace tarvo::search {

namespace {

constexpr const char* kTarget = "app_lib::search::bing";

constexpr std::string_view kBlockMarker = "class=\"b_algo\"";
constexpr std::string_view kLinkMarker = "href=\"";
// A paragraph this short is usually a date line ("Updated 2 days ago"), not the result's text.
constexpr std::size_t kShortParagraphBytes = 20;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search runs over the old text and the result grows in `out`, so a replacement is never
  // scanned again within one call. `from` must not be empty: it would match at every position
  // without moving `at` on.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::optional<std::string> link_of(std::string_view h2, const BingSite& site) {
  const std::size_t marker = h2.find(kLinkMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::size_t begin = marker + kLinkMarker.size();
  const std::size_t end = h2.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string url(h2.substr(begin, end - begin));
  // The engine's own pages (images, related searches, other hosts of its domain) are no results; only its
  // redirect links to the result, on its own HTTPS origin, are.
  if (!site.domain.empty() && url.find(site.domain) != std::string::npos &&
      url.rfind(site.https_origin, 0) != 0)
    return std::nullopt;
  return url;
}

std::optional<std::string> caption_text(std::string_view block) {
  auto caption = text_between(block, "b_caption", "</div>");
  if (!caption) return std::nullopt;
  auto paragraph = text_between(*caption, "<p", "</p>");
  if (!paragraph) return std::nullopt;
  return strip_html_tags(*paragraph);
}

std::optional<std::string> snippet_of(std::string_view block) {
  auto paragraph = text_between(block, "<p", "</p>");
  if (!paragraph) return caption_text(block);
  auto text = strip_html_tags(*paragraph);
  // A first paragraph of nothing but markup means no snippet; the caption is not consulted then.
  if (!text) return std::nullopt;
  // The size counts bytes, not characters: "Updated 2 days ago" has 18 and goes on to the caption,
  // while seven Chinese characters take 21 in UTF-8 and are kept. If the caption gives nothing
  // either, the short text is not brought back.
  if (text->size() > kShortParagraphBytes) return text;
  return caption_text(block);
}

std::optional<SearchResultItem> parse_block(std::string_view block, const BingSite& site) {
  auto h2 = text_between(block, "<h2", "</h2>");
  if (!h2) return std::nullopt;
  auto title = strip_html_tags(*h2);
  auto url = link_of(*h2, site);
  // The prefix test drops relative and script links, so a caller can rely on each URL beginning
  // with "http".
  if (!title || !url || url->size() < 4 || url->rfind("http", 0) != 0) return std::nullopt;
  auto snippet = snippet_of(block);
  // Entities are decoded only after the tags are gone: an escaped "&lt;vector&gt;" in a title
  // becomes "<vector>" here, whereas decoding first would have turned it into a tag to be
  // stripped.
  return SearchResultItem{decode_html_entities(*title), std::move(*url),
                          snippet ? decode_html_entities(*snippet) : std::string()};
}

}  // namespace

BingSite default_bing_site() {
  static const std::string base = [] {
    const char* set = std::getenv("TARVO_BING_BASE_URL");
    // An empty variable counts as unset. Trailing slashes are cut below because bing_search
    // appends "/search" to this address.
    std::string url = set != nullptr && *set != '\0' ? std::string(set) : std::string("https://www.bing.com");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }();
  return BingSite{base, "bing.com", "https://www.bing.com", std::chrono::seconds(15)};
}

std::optional<std::string> strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  // Byte by byte: the angle brackets are ASCII, so a multi-byte character is never split.
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  const std::string_view trimmed = unicode::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&nbsp;", " ");
  return out;
}

std::vector<SearchResultItem> parse_bing_results(std::string_view html, std::uint32_t max_results,
                                                 const BingSite& site) {
  std::vector<SearchResultItem> items;
  std::size_t at = html.find(kBlockMarker);
  std::uint32_t examined = 0;
  while (at != std::string_view::npos && examined < max_results) {
    // A block runs from just behind its marker to the next marker, or to the end of the page for
    // the last one, so a heading is not paired with the link of the following result.
    const std::size_t begin = at + kBlockMarker.size();
    const std::size_t next = html.find(kBlockMarker, begin);
    const std::string_view block =
        html.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    // Counted before parsing: with a limit of 10 and three rejected blocks among the first ten,
    // seven items come back even if the page holds more blocks.
    ++examined;
    if (auto item = parse_block(block, site)) items.push_back(std::move(*item));
    at = next;
  }
  return items;
}

async::Task<Result<std::vector<SearchResultItem>>> bing_search(std::string query, std::uint32_t max_results,
                                                               BingSite site) {
  net::HttpClientOptions options;
  options.timeout = site.timeout;
  auto built = net::HttpClient::build(options);
  net::HttpClient client = built ? std::move(*built) : net::HttpClient(net::HttpClientOptions{});

  // Encoding keeps an "&" in the query from starting another parameter. `count` asks for as many
  // results as the parser will examine.
  const std::string pairs = fmt::format("q={}&count={}&setlang={}", net::url_encode_component(query),
                                        max_results, net::url_encode_component("zh-Hans"));
  auto request = net::HttpRequest::get(site.base_url + "/search?" + pairs);
  request.header("User-Agent", kUserAgent);
  request.header("Accept", "text/html,application/xhtml+xml");
  request.header("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");

  // A copy: the exchange lives only while a copy of its client does, so `client` stays here until the end.
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer) co_return tl::unexpected(Error(answer.error().full_text()));
  // Checked before parsing, since an error page without block markers would otherwise pass for a
  // search with no results.
  if (!answer->is_success())
    co_return tl::unexpected(Error(fmt::format("Bing search error: HTTP {}", answer->status())));
  const std::string page = answer->text();

  auto items = parse_bing_results(page, max_results, site);
  TLOG_INFO(kTarget, "Bing search for '{}': {} results extracted", query, items.size());
  co_return items;
}

}  // namespace tarvo::search
