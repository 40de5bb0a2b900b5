#pragma once
// A component of a URL as curl parses it, for the code that must read a URL exactly as curl will.
#include <curl/curl.h>

#include <string>

namespace tarvo::net::detail {

// The URL's component `what` (curl_url_get with `flags`); empty when it has none.
std::string url_part(CURLU* url, CURLUPart what, unsigned flags = 0);

}  // namespace tarvo::net::detail
