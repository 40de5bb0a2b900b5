#pragma once
// Whether an answer's head, as either road read it, is one a relay may pass on: a head with a NUL or a
// line break in a field value, a field name that is no token, Content-Length fields that disagree or are no
// number, a length beyond what the caller can be owed, or a length beside a transfer coding is the peer's
// fault, told as such, never passed to a page as a length it would wait for.
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_message.h"

namespace tarvo::net {

// What is wrong with `head` (for the details), or none; `largest_length` is the longest body it may declare.
std::optional<std::string> answer_head_fault(const HttpResponseHead& head, std::uint64_t largest_length);

}  // namespace tarvo::net
