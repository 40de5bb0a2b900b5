#pragma once
// Reading a CSS colour value into RGB: the named colours of the CSS colour module (case-insensitive), the
// hexadecimal forms (#rgb, #rgba, #rrggbb, #rrggbbaa) and the rgb()/rgba() and hsl()/hsla() functions in
// their comma and space forms. White space around the value is allowed; any alpha is read and dropped.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::documents {

using Rgb = std::array<std::uint8_t, 3>;

std::optional<Rgb> parse_css_color(std::string_view text);

}  // namespace tarvo::documents
