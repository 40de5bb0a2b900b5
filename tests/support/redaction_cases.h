#pragma once
// Free texts with a credential in every form the masking knows, and each as it must be stored: shared by the
// tests of the redactor, the telemetry file, gate.log, the log writer and the chat's stored error texts,
// which all mask through the same function.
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
    // Chat bot tokens, in an API address and alone.
    {"GET https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/getUpdates failed",
     "GET https://api.telegram.org/bot[REDACTED]/getUpdates failed"},
    {"token 123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789 leaked", "token [REDACTED] leaked"},
    {R"({"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw":true})", R"({"[REDACTED]":true})"},
    // Plural secrets, messaging callback keys and login tickets.
    {R"({"secrets":["x"]})", R"({"secrets":[REDACTED]})"},
    {"aeskey=abcDEF123 next", "aeskey=[REDACTED] next"},
    {R"({"encodingAESKey":"kWxPEV2UEDyxWpmPdKC3F4dgPDmOvfKX1HGnEUDS1aR"})", R"({"encodingAESKey":"[REDACTED]"})"},
    {"aes_key: k1", "aes_key: [REDACTED]"},
    {"login?ticket=ST-12345-abc&x=1", "login?ticket=[REDACTED]&x=1"},
    {R"({"ticket":"t-1"})", R"({"ticket":"[REDACTED]"})"},
    // Digest credentials: the whole header, or a response standing alone.
    {R"(Authorization: Digest username="u", realm="r", nonce="n1", response="6629fae4")",
     "Authorization: Digest [REDACTED]"},
    {R"(Digest response="6629fae4", nc=00000001)", R"(Digest response="[REDACTED]", nc=00000001)"},
    {R"({"h":"Authorization: Digest username=\"u\", response=\"6629\"","n":1})",
     R"({"h":"Authorization: Digest [REDACTED]","n":1})"},
    // A value on the line after its name.
    {"password:\nhunter2\nnext", "password:\n[REDACTED]\nnext"},
    {"password:  \r\n  hunter2 tail", "password:  \r\n  [REDACTED] tail"},
    {R"({"m":"password:\nhunter2"})", R"({"m":"password:\n[REDACTED]"})"},
    // Basic credentials outside a header name.
    {"upstream said Basic dXNlcjpwYXNz", "upstream said Basic [REDACTED]"},
    {R"(curl -H "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l")", R"(curl -H "Authorization: Basic [REDACTED]")"},
    // Header names of every spelling, with and without blanks.
    {"X-Api-Key:k123", "X-Api-Key:[REDACTED]"},
    {"x-api-key:\tk123", "x-api-key:\t[REDACTED]"},
    {"X-Auth-Token: t1 rest", "X-Auth-Token: [REDACTED] rest"},
    {"API_KEY=xyz", "API_KEY=[REDACTED]"},
    {R"(Authorization: Bearer abc\nX)", R"(Authorization: Bearer [REDACTED]\nX)"},
    {"Set-Cookie: sid=1; Secure\nok", "Set-Cookie: [REDACTED]\nok"},
    {"cookie=sid=abc", "cookie=[REDACTED]"},
    // Names that hold a credential's name.
    {"client_secret=abc&grant=x", "client_secret=[REDACTED]&grant=x"},
    {"refresh_token=r1&x", "refresh_token=[REDACTED]&x"},
    {R"({"accessToken":"a1"})", R"({"accessToken":"[REDACTED]"})"},
    {"app_secret: s1", "app_secret: [REDACTED]"},
    {R"({"userPassword" : 'p 1'})", R"({"userPassword" : '[REDACTED]'})"},
    {"SESSION_KEY=s1", "SESSION_KEY=[REDACTED]"},
    {R"({"sessionKey":"sk_live_x"})", R"({"sessionKey":"[REDACTED]"})"},
    // Bare tokens and keys.
    {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_abc-123 end", "id [REDACTED] end"},
    {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----",
     "-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", "-----BEGIN RSA PRIVATE KEY-----[REDACTED]"},
    {R"({"sk-abc123": 1})", R"({"[REDACTED]": 1})"},
    {"proxy http://u:p4ss@proxy:8080 down", "proxy http://u:[REDACTED]@proxy:8080 down"},
    // The same forms inside a JSON string written into a JSON string.
    {R"({\"api_key\":\"k1\"})", R"({\"api_key\":\"[REDACTED]\"})"},
    {R"(\"X-Api-Key: k2\")", R"(\"X-Api-Key: [REDACTED]\")"},
    // Words that only look like names.
    {"the bearerless cookies: 3 tokens=5", "the bearerless cookies: 3 tokens=5"},
};

}  // namespace tarvo::testing

namespace tarvo::testing {

// Ordinary texts that must come out as they went in: the words of a credential's name in a sentence, counts,
// times and numbers that only look like tokens.
inline constexpr const char* kReadableTexts[] = {
    "Please enter your password in the box below.",
    "Your password must have 8 characters",
    "Forgot password? Reset it in settings.",
    "The token count was 512 tokens",
    "the basic idea is simple",
    "Basic realm=\"api\"",
    "response=ok and response time 20ms",
    "tickets=3 sold",
    "the session ended at 12:30:45",
    "order 123456:abc shipped",
    "重置密码请到设置里操作",
    "no secret here, just a sentence about secrets",
    "a Bearer",
    "[task-notification][persist-error] conv=c1 chars=9",
    "see the task-list and the desk-top",
};

}  // namespace tarvo::testing
