/*
 * Two plain searches find the markers, and the span is returned as a copy.
 */
#include "common/text_between.h"

namespace tarvo {

std::optional<std::string> text_between(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t begin = text.find(start);
  if (begin == std::string_view::npos) return std::nullopt;
  // Searching from `begin` lets `end` match inside `start`.
  const std::size_t stop = text.find(end, begin);
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(begin, stop + end.size() - begin));
}

}  // namespace tarvo
