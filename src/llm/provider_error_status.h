#pragma once
// The HTTP status that a failed model or cloud call wrote into its error text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::llm {

// The status right after the first "error (" (else after the first "error("): the run of ASCII digits
// there, read as a 16-bit number. None when no marker is followed by digits that fit.
std::optional<std::uint16_t> provider_error_status(std::string_view text);

}  // namespace tarvo::llm
