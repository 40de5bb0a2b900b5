#pragma once
// Rewriting a PowerPoint package before it goes to the PDF converter, which may not understand two kinds
// of DrawingML markup: preset, scRGB and HSL colours become plain RGB colour elements, and a paragraph's
// default run properties are copied into each of its runs. Everything else comes out byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "documents/css_color.h"

namespace tarvo::documents {

// A DrawingML part declared larger than this is refused.
inline constexpr std::uint64_t kPptxXmlEntryLimit = 33554432;

// The whole package → the rewritten package, or the one-line message that ends the conversion.
Result<std::string> normalize_pptx_colors(std::string_view package);

// The colour conversions (DrawingML percentages are 100000ths, angles 60000ths of a degree).
std::optional<Rgb> preset_color_rgb(std::string_view name);
Rgb scrgb_to_srgb(std::int64_t r, std::int64_t g, std::int64_t b);
Rgb hsl_to_srgb(std::int64_t hue, std::int64_t sat, std::int64_t lum);

// The two passes over one part, exposed for their own tests; normalize_pptx_colors runs them in order.
Result<std::string> rewrite_color_elements(std::string_view part);
Result<std::string> inherit_default_run_properties(std::string_view part);

}  // namespace tarvo::documents
