#pragma once
// Free texts with a credential in every form the masking knows, and each as it must be stored: shared by the
// tests of the telemetry file and of gate.log, which both mask through the same function.
#include <utility>

namespace tarvo::testing {

inline constexpr std::pair<const char*, const char*> kRedactionCases[] = {
    // Header-style and hyphenated names.
    {"X-Api-Key: k123 next", "X-Api-Key: [REDACTED] next"},
    {"api-key=k123&x=1", "api-key=[REDACTED]&x=1"},
    {"url?x-api-key=k123", "url?x-api-key=[REDACTED]"},
    // Every authorization scheme and spacing; the scheme word stays.
    {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
    {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
    {"Authorization: Token t0k3n tail", "Authorization: Token [REDACTED] tail"},
    {"Authorization: r4wvalue", "Authorization: [REDACTED]"},
    {"Authorization:Bearer", "Authorization:[REDACTED]"},
    {"bearer\tabc", "bearer\t[REDACTED]"},
    {"Bearer  abc tail", "Bearer  [REDACTED] tail"},
    {"Proxy-Authorization: Basic cHJveHk6cHc=", "Proxy-Authorization: Basic [REDACTED]"},
    // Cookies: every pair of the header, to the end of its line or string.
    {"Cookie: sid=abc; theme=dark\nnext", "Cookie: [REDACTED]\nnext"},
    {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: [REDACTED]"},
    {R"({"headers":"Cookie: a=b; c=d","n":1})", R"({"headers":"Cookie: [REDACTED]","n":1})"},
    {R"(head \"cookie: a=b\" tail)", R"(head \"cookie: [REDACTED]\" tail)"},
    // Session keys inside free text.
    {"sessionKey: abc123 then", "sessionKey: [REDACTED] then"},
    {"session_key=abc", "session_key=[REDACTED]"},
    // Values that are arrays or objects, plain and inside a JSON string.
    {R"({"password":["x"]})", R"({"password":[REDACTED]})"},
    {R"({"secret":{"k":"v}","n":[1]}} tail)", R"({"secret":[REDACTED]} tail)"},
    {R"({\"password\":[\"x\"],\"u\":1})", R"({\"password\":[REDACTED],\"u\":1})"},
    {"token=[never closed", "token=[REDACTED] closed"},
    // More names of passwords and keys.
    {"passwd=p1 pwd=p2", "passwd=[REDACTED] pwd=[REDACTED]"},
    {"private_key: MIIEv tail", "private_key: [REDACTED] tail"},
    {R"({"credentials":"c1"})", R"({"credentials":"[REDACTED]"})"},
    // URL user-info: the password, or a user name standing for a token.
    {"fetch https://u:x@host/path failed", "fetch https://u:[REDACTED]@host/path failed"},
    {"http://ghp_abc@host", "http://[REDACTED]@host"},
    {"https://host/a@b", "https://host/a@b"},
    // The forms masked before keep their results.
    {"url?access_token=abc123&x=1", "url?access_token=[REDACTED]&x=1"},
    {R"(body {"password":"hunter2","user":"u"})", R"(body {"password":"[REDACTED]","user":"u"})"},
    {"key sk-live_123 used", "key [REDACTED] used"},
    // Words that only look like names.
    {"the bearerless cookies: 3 tokens=5", "the bearerless cookies: 3 tokens=5"},
};

}  // namespace tarvo::testing
