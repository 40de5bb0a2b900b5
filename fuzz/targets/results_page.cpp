// The results page parser over any bytes: the first byte is the number of blocks to examine, the rest the
// page. Whatever the markup, the parse ends, keeps at most that many items, and every item has a title and
// an http link without a quote in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "search/bing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t max_results = data[0];
  const std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);
  const tarvo::search::BingSite site{"https://www.bing.com", "bing.com", "https://www.bing.com", {}};
  const auto items = tarvo::search::parse_bing_results(page, max_results, site);
  if (items.size() > max_results) std::abort();
  for (const auto& item : items) {
    if (item.title.empty() || item.url.size() < 4 || item.url.rfind("http", 0) != 0) std::abort();
    if (item.url.find('"') != std::string_view::npos) std::abort();
    if (item.url.find("bing.com") != std::string_view::npos && item.url.rfind(site.https_origin, 0) != 0)
      std::abort();
  }
  (void)tarvo::search::strip_html_tags(page);
  (void)tarvo::search::decode_html_entities(page);
  return 0;
}
