// URLs read as a browser reads them; the origin rule compares what this parser makes of a setting with the
// Origin headers browsers send. Properties: a special URL with a host has a lower-case scheme and a path
// that starts with "/", and its origin reads back as the same origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = tarvo::parse_web_url(text);
  if (!url) return 0;
  for (char c : url->scheme)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (!url->special() || url->host.empty()) return 0;
  if (url->path.empty() || url->path[0] != '/') std::abort();
  const auto origin = url->origin();
  auto again = tarvo::parse_web_url(origin);
  if (!again || again->origin() != origin) std::abort();
  return 0;
}
