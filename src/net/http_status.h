#pragma once
// HTTP status codes written the way every error and log text of the system quotes them:
// the number, a blank and the standard reason phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase for a number that has none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::net {

// The standard reason phrase of `code`, or an empty view when the number has none.
std::string_view reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int code);

// The status that follows the first "error (" (else the first "error(") in `text`, when it is a number of
// at most 65535.
std::optional<std::uint16_t> status_from_error_text(std::string_view text);

}  // namespace tarvo::net
