#pragma once
// The web results page search: fetches the public results page of the search engine for a query, as a
// desktop browser would, and cuts title, URL and snippet of each organic result out of the HTML with plain
// text markers (one linear scan, no HTML parser). It needs no account and no key; the web search tool uses
// it when the cloud search cannot.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::search {

// One result of a search; the list keeps page order.
struct SearchResultItem {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty
  bool operator==(const SearchResultItem&) const = default;
};

// Where the results page lives and how its own links look.
struct BingSite {
  // Scheme and host (and port) of the page; "/search" is appended.
  std::string base_url;
  // The engine's own domain: a result link containing it is one of the engine's own pages...
  std::string domain;
  // ...and survives only when it begins with this HTTPS origin (the engine's redirect links).
  std::string https_origin;
  // The whole exchange of one page request.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// The public engine, with the page address taken from TARVO_BING_BASE_URL when set (read once).
BingSite default_bing_site();

// GETs the page for `query` (already the effective query) and parses it. An error for a transport failure
// or timeout, a status outside 2xx ("Bing search error: HTTP <status>") or an unreadable body; a page
// without results is an empty list, not an error.
async::Task<Result<std::vector<SearchResultItem>>> bing_search(std::string query, std::uint32_t max_results,
                                                               BingSite site = default_bing_site());

// The results of a page: at most `max_results` blocks are examined, rejected ones included.
std::vector<SearchResultItem> parse_bing_results(std::string_view html, std::uint32_t max_results,
                                                 const BingSite& site);

// The text without its tags (every "<" ... ">" run, and every stray angle bracket), trimmed of Unicode white
// space; none when nothing is left.
std::optional<std::string> strip_html_tags(std::string_view text);
// Replaces &amp; &lt; &gt; &quot; &#39; &nbsp; one after the other over the whole text, in that order.
std::string decode_html_entities(std::string_view text);

}  // namespace tarvo::search
