/*
 * Checks the verifier of Cloudflare Access assertions, first alone and then as the gate in front
 * of a remote server. TestKey makes RS256 tokens and the matching public JWK, and a loopback
 * server hands that JWK out at the certificate path the verifier is pointed to. A token thus
 * travels the full way: key id from the header, key from the fetched set, then signature, audience
 * and times. The loopback server also logs its requests, which is how the tests see whether keys
 * came from the cache or from a fetch.
 */
#include "web_api/remote_access/remote_access_assertion.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/base64.h"
#include "remote_fixture.h"
#include "support/http_test_server.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tokens and JWK numbers use the URL-safe alphabet without padding; a trailing "=" would make them
// malformed.
std::string b64url(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// An RSA key made for the test, its JWK and RS256 signatures.
class TestKey {
 public:
  explicit TestKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048)) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // The object owns the EVP_PKEY and frees it in the destructor, so a copy would free the same key
  // twice.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  json jwk() const {
    return {{"kid", kid_},  {"kty", "RSA"},         {"alg", "RS256"},
            {"use", "sig"}, {"n", b64url(bn("n"))}, {"e", b64url(bn("e"))}};
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    // OpenSSL's two-step form: with a null buffer the call only reports the room needed, 256 bytes
    // for a 2048-bit key, and the later call writes the signature and sets len to the size really
    // used.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }
  // A token with the given header members over `claims`, signed by this key.
  std::string token(const json& claims, json header = json::object()) const {
    // Defaults fill only what the caller left out. Passing {"alg":"none"} keeps that value and
    // adds kid, yet the token still gets a genuine RS256 signature, so such a token can be refused
    // only for what its header says.
    if (!header.contains("alg")) header["alg"] = "RS256";
    if (!header.contains("kid")) header["kid"] = kid_;
    // The signature covers the encoded text with its dot, not the raw JSON, so these exact bytes
    // have to go into the token.
    const std::string signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
    return signed_part + "." + b64url(sign(signed_part));
  }
  const std::string& kid() const { return kid_; }

 private:
  std::string bn(const char* name) const {
    // Must start as null: OpenSSL then allocates the number, and it is freed below. The output is
    // big-endian with no leading zero bytes, the form a JWK wants; the usual exponent 65537
    // becomes the three bytes 01 00 01, or "AQAB" once encoded.
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &value);
    std::string out(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(value);
    return out;
  }
  std::string kid_;
  EVP_PKEY* key_;
};

constexpr const char* kAudience = "aud-tag-5b1c";

// Whole seconds since the epoch, the unit of exp, iat and nbf in a token.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AccessAssertion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the public half of key_ is served, whatever kid a token names. The route is set before
    // any verifier can ask for it.
    jwks_.route("GET", "/cdn-cgi/access/certs",
                [this](const tarvo::test::TestRequest&, tarvo::test::TestExchange& ex) {
                  ex.respond(200, json{{"keys", json::array({key_.jwk()})}}.dump(),
                             {{"content-type", "application/json"}});
                });
    runtime_.start();
  }
  void TearDown() override { runtime_.stop(); }
  bool verify(AccessAssertionVerifier& verifier, std::string token) {
    return async::block_on(runtime_.executor(), verifier.verify(std::move(token)));
  }
  AccessAssertionSettings settings() const { return {jwks_.url("/cdn-cgi/access/certs"), kAudience}; }
  // A negative offset gives a token that has already run out: -5 puts exp five seconds in the
  // past, so the verifier may not allow that much clock difference.
  json claims(std::int64_t exp_offset = 600) const {
    return {
        {"aud", json::array({kAudience})}, {"exp", now_s() + exp_offset}, {"iat", now_s()}, {"sub", "u1"}};
  }

  TestKey key_{"key-1"};
  // Has the same kid as key_ but a different RSA key. The lookup by kid therefore succeeds, and
  // only the signature check can refuse its tokens.
  TestKey stranger_{"key-1"};
  tarvo::test::HttpTestServer jwks_;
  async::Runtime runtime_{async::Runtime::Options{1, 2}};
};

TEST_F(AccessAssertion, VerifiesSignatureAudienceAndTimes) {
  AccessAssertionVerifier verifier(settings());
  json string_aud = claims();
  string_aud["aud"] = kAudience;
  json wrong_aud = claims();
  wrong_aud["aud"] = json::array({"another-app"});
  json not_yet = claims();
  not_yet["nbf"] = now_s() + 600;
  json no_exp = claims();
  no_exp.erase("exp");
  const std::string good = key_.token(claims());
  struct Case {
    const char* name;
    std::string token;
    bool verified;
  };
  // Each refused token differs from a valid one in a single respect where possible, so a pass
  // points at the check it is named for. "payload swapped" keeps the header up to the first dot
  // and the signature from the last dot, and puts claims with a later expiry between them; the
  // signature no longer fits.
  const Case cases[] = {
      {"valid, audience in a list", good, true},
      {"valid, audience as a string", key_.token(string_aud), true},
      {"alg none", key_.token(claims(), {{"alg", "none"}}), false},
      {"alg HS256", key_.token(claims(), {{"alg", "HS256"}}), false},
      {"unsigned none form", b64url(R"({"alg":"none"})") + "." + b64url(claims().dump()) + ".", false},
      {"wrong audience", key_.token(wrong_aud), false},
      {"expired", key_.token(claims(-5)), false},
      {"not yet valid", key_.token(not_yet), false},
      {"no expiry", key_.token(no_exp), false},
      {"signed by another key", stranger_.token(claims()), false},
      {"payload swapped",
       good.substr(0, good.find('.')) + "." + b64url(claims(9000).dump()) + good.substr(good.rfind('.')),
       false},
      {"not a token", "garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(verifier, c.token), c.verified) << c.name;
}

TEST_F(AccessAssertion, CachesKeysAndRefetchesUnknownKidsAtMostOnceAMinute) {
  AccessAssertionVerifier verifier(settings());
  EXPECT_TRUE(verify(verifier, key_.token(claims())));
  EXPECT_TRUE(verify(verifier, key_.token(claims())));
  EXPECT_EQ(jwks_.requests().size(), 1u) << "a known kid is served from the cache";
  // The served set has no "rotated" key, so this token would call for a new fetch. The request
  // count has to stay at 1 because the first fetch is less than a minute old.
  EXPECT_FALSE(verify(verifier, key_.token(claims(), {{"kid", "rotated"}})));
  EXPECT_EQ(jwks_.requests().size(), 1u) << "the first fetch was just now: no refetch within the minute";
  EXPECT_EQ(verifier.fetch_count(), 1u);
}

TEST_F(AccessAssertion, WithoutSettingsEveryAssertionIsRefused) {
  AccessAssertionVerifier verifier(std::nullopt);
  EXPECT_FALSE(verify(verifier, key_.token(claims())));
  // The refusal comes before any key is looked up: with no settings there is no address to fetch
  // from.
  EXPECT_TRUE(jwks_.requests().empty());
}

TEST_F(AccessAssertion, GateDemandsTheAssertionForEveryTunnelledPath) {
  const RemoteAccessState protected_state{"https://app.example.com", "app.example.com",
                                          "pairing-token-0123456789", true};
  test::RemoteServerOptions o;
  o.fixed = protected_state;
  // Uses the fixture's key server, so tokens signed by key_ are verified through a real fetch and
  // not by a stub.
  o.assertions = std::make_shared<AccessAssertionVerifier>(settings());
  auto server = test::start_remote_server(std::move(o));
  const std::string required =
      R"({"code":"REMOTE_ACCESS_DENIED","error":"Cloudflare Access assertion required"})";
  // Sends the request as one that came through the tunnel for the public host. The header is added
  // only when a value is given, which keeps "no header" and "blank header" apart as two cases.
  auto with = [&](std::optional<std::string> assertion, const std::string& path) {
    auto headers = test::tunnelled(protected_state.public_host);
    if (assertion) headers.emplace_back("cf-access-jwt-assertion", *assertion);
    return server->get(path, headers);
  };
  struct Case {
    const char* name;
    std::optional<std::string> assertion;
    const char* path;
    int status;
  };
  // Even the health path and the pairing status are closed without an assertion, and a header of
  // spaces counts as none. Missing, blank and refused assertions all get the same 401 body, so the
  // reply does not tell them apart.
  const Case cases[] = {
      {"missing, health", std::nullopt, "/api/health", 401},
      {"spaces only, health", "   ", "/api/health", 401},
      {"missing, pairing", std::nullopt, "/api/v1/remote/session", 401},
      {"alg none", key_.token(claims(), {{"alg", "none"}}), "/api/health", 401},
      {"expired", key_.token(claims(-5)), "/api/health", 401},
      {"valid, health", key_.token(claims()), "/api/health", 200},
      {"valid, pairing status", key_.token(claims()), "/api/v1/remote/session", 200},
  };
  for (const auto& c : cases) {
    auto answer = with(c.assertion, c.path);
    EXPECT_EQ(answer.status(), c.status) << c.name << ": " << answer.body;
    if (c.status == 401) { EXPECT_EQ(answer.body, required) << c.name; }
  }
  auto unpaired = with(key_.token(claims()), "/api/v1/bootstrap");
  EXPECT_EQ(unpaired.body, R"({"code":"REMOTE_ACCESS_DENIED","error":"remote pairing required"})")
      << "a verified assertion still needs a paired session";
  // Unlike bootstrap, this path answers before pairing, which lets a client learn that it still
  // has to pair.
  auto status = with(key_.token(claims()), "/api/v1/remote/session");
  EXPECT_EQ(status.body, R"({"cloudflareAccessProtected":true,"paired":false,"remote":true})");
}

}  // namespace
}  // namespace tarvo::web_api
