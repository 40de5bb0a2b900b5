/*
 * Matches a normalised copy of the text against the listed platforms' enum_name, first match
 * winning.
 */
#include "web_api/channels/im_platform.h"

#include <string>

#include "common/unicode.h"
#include "connector/im/shared/im_platform_list.h"

namespace tarvo::web_api {

std::optional<runtime::events::ImPlatform> parse_im_platform(std::string_view text) {
  std::string name(unicode::trim(text));
  // The range test ignores the locale and leaves bytes above ASCII unchanged.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (runtime::events::ImPlatform platform : connector::im::shared::im_platforms())
    if (name == enum_name(platform)) return platform;
  return std::nullopt;
}

}  // namespace tarvo::web_api
