#pragma once
// The IM platform a route names in its path or query, read the one way every channel route reads it.
#include <optional>
#include <string_view>

#include "runtime/events/pending_item.h"

namespace tarvo::web_api {

// Trimmed, ASCII letters lower-cased, then one of the listed platforms' names exactly; none for anything
// else.
std::optional<runtime::events::ImPlatform> parse_im_platform(std::string_view text);

}  // namespace tarvo::web_api
