#pragma once
// A hundred and eleven ways a credential is written into a text the program stores: each with the text as the
// log writer and gate.log keep it, and the secret itself, which no stored text may hold. Chinese names and
// full-width separators, the key shapes of common providers, signature and code parameters in URLs,
// command-line passwords, private key blocks, JSON written once, twice and three times over, every
// authorization scheme, cookies and URL user-info.
#include <cstddef>
#include <iterator>

namespace tarvo::testing {

struct SecretForm {
  const char* text;
  const char* masked;  // with "[REDACTED]" as the mask
  const char* secret;  // must appear in no stored form
};

inline constexpr SecretForm kSecretCorpus[] = {
    // Names and separators, English and Chinese.
    {"password=hunter2x tail", "password=[REDACTED] tail", "hunter2x"},
    {"PASSWORD: hunter2x", "PASSWORD: [REDACTED]", "hunter2x"},
    {"密码：hunter2x", "密码：[REDACTED]", "hunter2x"},
    {"密码:hunter2x，请记住", "密码:[REDACTED]，请记住", "hunter2x"},
    {"令牌=tok3nValue9 下一步", "令牌=[REDACTED] 下一步", "tok3nValue9"},
    {"API密钥:k3yValue77", "API密钥:[REDACTED]", "k3yValue77"},
    {"密钥 ： k3yValue77。", "密钥 ： [REDACTED]。", "k3yValue77"},
    {"口令＝pa55word9", "口令＝[REDACTED]", "pa55word9"},
    {"访问令牌：tok3nValue9", "访问令牌：[REDACTED]", "tok3nValue9"},
    {"私钥：MIIEvQIBADANk3y", "私钥：[REDACTED]", "MIIEvQIBADANk3y"},
    {"password：hunter2x", "password：[REDACTED]", "hunter2x"},
    {"token：tok3nValue9", "token：[REDACTED]", "tok3nValue9"},
    {"密码\xE3\x80\x80：\xE3\x80\x80hunter2x", "密码\xE3\x80\x80：\xE3\x80\x80[REDACTED]", "hunter2x"},
    {R"({"密码":"hunter2x"})", R"({"密码":"[REDACTED]"})", "hunter2x"},
    // Key shapes standing alone.
    {"key AIzaSyA1bC2dE3fG4hI5jK6lM7nO8pQ9rS0tUv used", "key [REDACTED] used",
     "AIzaSyA1bC2dE3fG4hI5jK6lM7nO8pQ9rS0tUv"},
    {"export GH=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 done", "export GH=[REDACTED] done",
     "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"},
    {"pat github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", "pat [REDACTED]",
     "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz"},
    {"use glpat-xY12zW34vU56tS78rQ90 now", "use [REDACTED] now", "glpat-xY12zW34vU56tS78rQ90"},
    {"bot xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "bot [REDACTED]",
     "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
    {"user xoxp-123456789012-1234567890123-abcdef", "user [REDACTED]",
     "xoxp-123456789012-1234567890123-abcdef"},
    {"charge with sk_live_51H8xYzAbCdEfGhIjKl", "charge with [REDACTED]", "sk_live_51H8xYzAbCdEfGhIjKl"},
    {"(sk_test_4eC39HqLyjWDarjtT1zdp7dc)", "([REDACTED])", "sk_test_4eC39HqLyjWDarjtT1zdp7dc"},
    {"hub hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567", "hub [REDACTED]", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
    {"fast gsk_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMn", "fast [REDACTED]",
     "gsk_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789AbCdEfGhIjKlMn"},
    {"id AKIAIOSFODNN7EXAMPLE set", "id [REDACTED] set", "AKIAIOSFODNN7EXAMPLE"},
    {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws_secret_access_key = [REDACTED]",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
    {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=[REDACTED]",
     "wJalrXUtnFEMI/K7MDENG"},
    {"[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI",
     "[default]\naws_access_key_id = [REDACTED]\naws_secret_access_key = [REDACTED]", "wJalrXUtnFEMI"},
    {"//registry/:_authToken=npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789", "//registry/:_authToken=[REDACTED]",
     "npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
    {"key sk-proj-AbCdEf123456 used", "key [REDACTED] used", "sk-proj-AbCdEf123456"},
    {"MODEL_API_KEY=sk-abc123def456", "MODEL_API_KEY=[REDACTED]", "sk-abc123def456"},
    // An "sk-" key behind an escaped line break, in JSON written once and twice.
    {R"({"m":"line\nsk-abc123def456"})", R"({"m":"line\n[REDACTED]"})", "sk-abc123def456"},
    {R"({\"m\":\"a\\nsk-abc123def456\"})", R"({\"m\":\"a\\n[REDACTED]\"})", "sk-abc123def456"},
    {R"(first\tsk-abc123def456)", R"(first\t[REDACTED])", "sk-abc123def456"},
    // Signature and code parameters of URLs.
    {"https://cb.example/callback?code=4/0AbCdEf123&state=xyz",
     "https://cb.example/callback?code=[REDACTED]&state=xyz", "4/0AbCdEf123"},
    {"https://b.example/"
     "o?X-Store-Algorithm=A4&X-Store-Credential=AKIAIOSFODNN7EXAMPLE%2F2026&X-Store-Signature="
     "abcdef0123456789",
     "https://b.example/o?X-Store-Algorithm=A4&X-Store-Credential=[REDACTED]&X-Store-Signature=[REDACTED]",
     "abcdef0123456789"},
    {"https://store.example/blob?sv=2022&sig=AbC%2Bdef%3D&se=2026",
     "https://store.example/blob?sv=2022&sig=[REDACTED]&se=2026", "AbC%2Bdef%3D"},
    {"https://maps.example/api?key=mapK3y0123&q=x", "https://maps.example/api?key=[REDACTED]&q=x",
     "mapK3y0123"},
    {"https://x.example/dl?signature=0a1b2c3d4e&expires=1",
     "https://x.example/dl?signature=[REDACTED]&expires=1", "0a1b2c3d4e"},
    {"GET /oauth/callback?code=SplxlOBeZQQYbYS6WxSbIA&state=af0",
     "GET /oauth/callback?code=[REDACTED]&state=af0", "SplxlOBeZQQYbYS6WxSbIA"},
    {"https://x.example/?auth=abc123def#frag", "https://x.example/?auth=[REDACTED]#frag", "abc123def"},
    {"https://g.example/o?X-Blob-Signature=9f8e7d6c5b", "https://g.example/o?X-Blob-Signature=[REDACTED]",
     "9f8e7d6c5b"},
    // Command lines.
    {"curl -u admin:pa55word9 https://x.example", "curl -u admin:[REDACTED] https://x.example", "pa55word9"},
    {"curl --user admin:pa55word9 https://x", "curl --user admin:[REDACTED] https://x", "pa55word9"},
    {"curl -u 'admin:pa55 word' https://x", "curl -u 'admin:[REDACTED]' https://x", "pa55 word"},
    {"curl --user=admin:pa55word9 x", "curl --user=admin:[REDACTED] x", "pa55word9"},
    {"dbcli --password pa55word9 db", "dbcli --password [REDACTED] db", "pa55word9"},
    {"tool --password=pa55word9", "tool --password=[REDACTED]", "pa55word9"},
    {"cli --api-key k3yValue77 --verbose", "cli --api-key [REDACTED] --verbose", "k3yValue77"},
    {"cli auth --token tok3nValue9", "cli auth --token [REDACTED]", "tok3nValue9"},
    {"login --pass \"pa55 word\"", "login --pass \"[REDACTED]\"", "pa55 word"},
    {"run --client-secret s3cr3tV --x", "run --client-secret [REDACTED] --x", "s3cr3tV"},
    // Private key blocks, plain and inside a JSON string.
    {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF0k3y\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----",
     "-----BEGIN PGP PRIVATE KEY BLOCK-----[REDACTED]-----END PGP PRIVATE KEY BLOCK-----", "lQOYBF0k3y"},
    {R"({"key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1k3y\n-----END OPENSSH PRIVATE KEY-----\n"})",
     R"({"key":"[REDACTED]"})", "b3BlbnNzaC1k3y"},
    {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEk3y\n-----END EC PRIVATE KEY-----",
     "-----BEGIN EC PRIVATE KEY-----[REDACTED]-----END EC PRIVATE KEY-----", "MHcCAQEEk3y"},
    // JSON written once, twice and three times over.
    {R"({"password":"hunter2x"})", R"({"password":"[REDACTED]"})", "hunter2x"},
    {R"({\"password\":\"hunter2x\"})", R"({\"password\":\"[REDACTED]\"})", "hunter2x"},
    {R"({\\\"password\\\":\\\"hunter2x\\\"})", R"({\\\"password\\\":\\\"[REDACTED]\\\"})", "hunter2x"},
    {R"({"api_key" : "k3yValue77", "n": 1})", R"({"api_key" : "[REDACTED]", "n": 1})", "k3yValue77"},
    {R"({"client_secret":"s3cr3tV"})", R"({"client_secret":"[REDACTED]"})", "s3cr3tV"},
    {R"({"accessToken":"tok3nValue9"})", R"({"accessToken":"[REDACTED]"})", "tok3nValue9"},
    {R"({"Authorization":"Bearer tok3nValue9"})", R"({"Authorization":"[REDACTED]"})", "tok3nValue9"},
    {R"({"headers":{"Cookie":"sid=s3ss10nId; theme=dark"}})", R"({"headers":{"Cookie":"[REDACTED]"}})",
     "s3ss10nId"},
    {R"({"credentials":{"user":"u","pass":"pa55word9"}})", R"({"credentials":[REDACTED]})", "pa55word9"},
    {R"({"password":12345678})", R"({"password":[REDACTED]})", "12345678"},
    {R"({\"api_key\":\"k3yValue77\"})", R"({\"api_key\":\"[REDACTED]\"})", "k3yValue77"},
    {"password: 'hunter2x'", "password: '[REDACTED]'", "hunter2x"},
    {"DB_PASSWORD=hunter2x", "DB_PASSWORD=[REDACTED]", "hunter2x"},
    {"export GH_TOKEN=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8", "export GH_TOKEN=[REDACTED]",
     "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"},
    {"$env:API_KEY = \"k3yValue77\"", "$env:API_KEY = \"[REDACTED]\"", "k3yValue77"},
    // Authorization of every scheme, and cookies.
    {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
     "Authorization: Bearer [REDACTED]", "c2lnbmF0dXJl"},
    {"authorization: basic YWRtaW46cGE1NXdvcmQ5", "authorization: basic [REDACTED]", "YWRtaW46cGE1NXdvcmQ5"},
    {R"(Authorization: Digest username="admin", realm="r", nonce="abc", uri="/", response="6629fae49393a053")",
     "Authorization: Digest [REDACTED]", "6629fae49393a053"},
    {"Proxy-Authorization: Basic YWRtaW46cGE1NXdvcmQ5", "Proxy-Authorization: Basic [REDACTED]",
     "YWRtaW46cGE1NXdvcmQ5"},
    {"X-Api-Key: k3yValue77", "X-Api-Key: [REDACTED]", "k3yValue77"},
    {"X-Auth-Token: tok3nValue9", "X-Auth-Token: [REDACTED]", "tok3nValue9"},
    {"curl -H 'Authorization: Bearer tok3nValue9' x", "curl -H 'Authorization: Bearer [REDACTED]' x",
     "tok3nValue9"},
    {"Bearer tok3nValue9", "Bearer [REDACTED]", "tok3nValue9"},
    {"upstream said Basic YWRtaW46cGE1NXdvcmQ5", "upstream said Basic [REDACTED]", "YWRtaW46cGE1NXdvcmQ5"},
    {"Cookie: sid=s3ss10nId; csrftoken=abc", "Cookie: [REDACTED]", "s3ss10nId"},
    {"Set-Cookie: session=s3ss10nId; Path=/; HttpOnly", "Set-Cookie: [REDACTED]", "s3ss10nId"},
    // User-info of URLs.
    {"sql://app:pa55word9@db.internal:5432/app", "sql://app:[REDACTED]@db.internal:5432/app", "pa55word9"},
    {"docdb+srv://app:pa55word9@cluster0.x.net/", "docdb+srv://app:[REDACTED]@cluster0.x.net/", "pa55word9"},
    {"https://tok3nValue9@git.example/r.git", "https://[REDACTED]@git.example/r.git", "tok3nValue9"},
    {"cache://:pa55word9@cache:6379", "cache://:[REDACTED]@cache:6379", "pa55word9"},
    // Bot tokens and bare web tokens.
    {"https://api.example/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
     "https://api.example/bot[REDACTED]/sendMessage", "AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"},
    {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [REDACTED] end", "c2lnbmF0dXJl"},
    // Session keys, tokens and secrets by name.
    {"session_key=s3ss10nId", "session_key=[REDACTED]", "s3ss10nId"},
    {"sessionKey: s3ss10nId", "sessionKey: [REDACTED]", "s3ss10nId"},
    {"access_token=tok3nValue9&expires_in=3600", "access_token=[REDACTED]&expires_in=3600", "tok3nValue9"},
    {"refresh_token=tok3nValue9", "refresh_token=[REDACTED]", "tok3nValue9"},
    {"client_secret=s3cr3tV&grant_type=x", "client_secret=[REDACTED]&grant_type=x", "s3cr3tV"},
    {"aeskey=k3yValue77", "aeskey=[REDACTED]", "k3yValue77"},
    {"ticket=ST-12345-abcdef", "ticket=[REDACTED]", "ST-12345-abcdef"},
    {"private_key: MIIEvQIBADANk3y", "private_key: [REDACTED]", "MIIEvQIBADANk3y"},
    {R"(password = "hunter2x with space")", R"(password = "[REDACTED]")", "hunter2x"},
    {"password:\nhunter2x", "password:\n[REDACTED]", "hunter2x"},
    {R"({"m":"token: tok3nValue9\nnext"})", R"({"m":"token: [REDACTED]\nnext"})", "tok3nValue9"},
    {"secret_key=s3cr3tV", "secret_key=[REDACTED]", "s3cr3tV"},
    // Chinese brackets, short JSON names of their own, a hash's arrow, a login's "-p", webhook paths and
    // request signatures.
    {"「密码：hunter2」", "「密码：[REDACTED]」", "hunter2"},
    {R"({"pass":"hunter2"})", R"({"pass":"[REDACTED]"})", "hunter2"},
    {R"({"auth": "hunter2"})", R"({"auth": "[REDACTED]"})", "hunter2"},
    {R"({"key":"hunter2"})", R"({"key":"[REDACTED]"})", "hunter2"},
    {R"({"pin":"482913"})", R"({"pin":"[REDACTED]"})", "482913"},
    {R"({\"otp\":\"482913\"})", R"({\"otp\":\"[REDACTED]\"})", "482913"},
    {"password => 'hunter2'", "password => '[REDACTED]'", "hunter2"},
    {"mysql -u root -p hunter2 db", "mysql -u root -p [REDACTED] db", "hunter2"},
    {"https://hooks.example.test/services/hook/1f2e3d4c5b6a",
     "https://hooks.example.test/services/hook/[REDACTED]", "1f2e3d4c5b6a"},
    {"https://example.test/api/webhooks/1234/tOkEnSeCrEt", "https://example.test/api/webhooks/[REDACTED]",
     "tOkEnSeCrEt"},
    {"Authorization: X4-HMAC Credential=AK/20270101, SignedHeaders=host, Signature=0a1b2c3d4e5f",
     "Authorization: [REDACTED] Credential=[REDACTED], SignedHeaders=host, Signature=[REDACTED]",
     "0a1b2c3d4e5f"},
    {"get?X-Date=1&Signature=0a1b2c3d4e5f", "get?X-Date=1&Signature=[REDACTED]", "0a1b2c3d4e5f"},
};

static_assert(std::size(kSecretCorpus) == 111);

// Texts that only look like those forms and stay as they are.
inline constexpr const char* kLookAlikes[] = {
    "container run -u 1000:1000 img",
    "dbcli --password-file /etc/pw",
    "sort -u list.txt",
    "exit code=1 after 3 tries",
    "重置密码请到设置里操作",
    "the ASIA region and AKIA prefix",
    "see https://x.example/search?q=code&page=2",
    "desk-click task-1 sk-learn [task-notification]",
    "mkdir -p /tmp/x",
    "passes: 3, author: ann, monkey: 1, spin: 2, the key point, otp sent",
};

}  // namespace tarvo::testing
