#pragma once
// Cutting a marked block out of a page's text: the results page search takes its titles and captions out
// of the page with it, the export pages share the helper.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// From the first `start` through the end of the first `end` found from that start on, both markers
// included; none when `start` does not occur or no `end` follows it.
std::optional<std::string> text_between(std::string_view text, std::string_view start, std::string_view end);

}  // namespace tarvo
