/*
 * Cuts each listed tag pair out of a copy of the text, then trims what is left.
 */
#include "common/content_filter.h"

#include <array>
#include <utility>

#include "common/unicode.h"

namespace tarvo {

namespace {

// The entry ending in a space matches an opening tag that carries attributes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMarkupPairs{{
    {"<function_calls>", "</function_calls>"},
    {"<invoke ", "</invoke>"},
    {"<invoke>", "</invoke>"},
    {"<tool_call>", "</tool_call>"},
    {"<tool_calls>", "</tool_calls>"},
}};

}  // namespace

std::string strip_tool_call_markup(std::string_view text) {
  std::string out(text);
  for (const auto& [open, close] : kMarkupPairs) {
    // Every removal searches from the start again: the texts are single answers or titles.
    for (auto start = out.find(open); start != std::string::npos; start = out.find(open)) {
      // Searched from the opening tag on, so a stray closing tag before it is not matched and the
      // erased length stays positive.
      const auto end = out.find(close, start);
      if (end == std::string::npos) {
        out.erase(start);
      } else {
        out.erase(start, end + close.size() - start);
      }
    }
  }
  return std::string(unicode::trim(out));
}

}  // namespace tarvo
