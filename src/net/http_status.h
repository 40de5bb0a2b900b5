#pragma once
// HTTP status codes written the way every error and log text of the system quotes them:
// the number, a blank and the standard reason phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase for a number that has none.
#include <string>
#include <string_view>

namespace tarvo::net {

// The standard reason phrase of `code`, or an empty view when the number has none.
std::string_view reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(int code);

}  // namespace tarvo::net
