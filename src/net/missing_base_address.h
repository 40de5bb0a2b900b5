#pragma once
// The outermost text of a request whose URL is only a path because its base address is empty (one the
// deployment has not set): such a request fails as one that could not be sent, before any connection. The
// area that owns the base addresses sets the text; until then it is "no base address is configured".
#include <string>

namespace tarvo::net {

void set_missing_base_address_text(std::string text);

}  // namespace tarvo::net
