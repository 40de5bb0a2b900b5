#include "web_api/remote_access/remote_access_config.h"

#include <gtest/gtest.h>

namespace tarvo::web_api {
namespace {

constexpr const char* kPairingToken = "pairing-token-0123456789";  // 24 characters

constexpr const char* kNotAbsolute = "TARVO_REMOTE_PUBLIC_ORIGIN must be an absolute URL";
constexpr const char* kNotBareHttps = "TARVO_REMOTE_PUBLIC_ORIGIN must be an HTTPS origin without a path";
constexpr const char* kLoopback = "TARVO_REMOTE_PUBLIC_ORIGIN must not be a loopback origin";
constexpr const char* kShortToken = "TARVO_REMOTE_PAIRING_TOKEN must contain at least 20 characters";

struct Refusal {
  std::string origin;
  std::string token;
  const char* error;
};

TEST(RemoteAccessConfig, RefusesInTheOrderOfItsChecks) {
  const Refusal cases[] = {
      {"remote.example.com", kPairingToken, kNotAbsolute},
      {"", kPairingToken, kNotAbsolute},
      {"https://", kPairingToken, kNotAbsolute},
      {"https://exa mple.com", kPairingToken, kNotAbsolute},
      {"http://remote.example.com", kPairingToken, kNotBareHttps},
      {"wss://remote.example.com", kPairingToken, kNotBareHttps},
      {"https://remote.example.com/app", kPairingToken, kNotBareHttps},
      {"https://remote.example.com//", kPairingToken, kNotBareHttps},
      {"https://remote.example.com/?x=1", kPairingToken, kNotBareHttps},
      {"https://remote.example.com?", kPairingToken, kNotBareHttps},
      {"https://remote.example.com#top", kPairingToken, kNotBareHttps},
      {"https://user@remote.example.com", kPairingToken, kNotBareHttps},
      {"https://:secret@remote.example.com", kPairingToken, kNotBareHttps},
      {"mailto:someone@remote.example.com", kPairingToken, kNotBareHttps},
      {"https://127.0.0.1", kPairingToken, kLoopback},
      {"https://127.1:8443/", kPairingToken, kLoopback},
      {"https://LOCALHOST", kPairingToken, kLoopback},
      {"https://[::1]:8443", kPairingToken, kLoopback},
      {"https://[0:0::1]", kPairingToken, kLoopback},
      {"https://remote.example.com", "0123456789012345678", kShortToken},
      {"https://remote.example.com", "   0123456789012345678 \t", kShortToken},  // trimmed first
      {"https://remote.example.com", "", kShortToken},
      // Each check only after the ones before it passed.
      {"http://localhost/app", "short", kNotBareHttps},
      {"https://localhost", "short", kLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.token);
    auto config = validate_remote_access_config(c.origin, c.token, true);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().full_text(), c.error);
    if (!c.token.empty()) {
      EXPECT_EQ(config.error().full_text().find(c.token), std::string::npos);
    }
  }
}

struct Accepted {
  std::string origin;
  std::string public_origin;
  std::string public_host;
};

TEST(RemoteAccessConfig, NormalisesTheOriginAndKeepsTheTokenAsGiven) {
  const Accepted cases[] = {
      {"https://remote.example.com", "https://remote.example.com", "remote.example.com"},
      {"HTTPS://Remote.Example.COM:443/", "https://remote.example.com", "remote.example.com"},
      {"https://remote.example.com:8443", "https://remote.example.com:8443", "remote.example.com:8443"},
      {"https://127.0.0.2", "https://127.0.0.2", "127.0.0.2"},
      {"https://[2001:db8::1]:9443", "https://[2001:db8::1]:9443", "[2001:db8::1]:9443"},
      {"https://b\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto config = validate_remote_access_config(c.origin, kPairingToken, false);
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->public_origin, c.public_origin);
    EXPECT_EQ(config->public_host, c.public_host);
    EXPECT_FALSE(config->cloudflare_access_protected);
  }
  // Characters, not bytes, count; the token itself is kept untrimmed.
  const std::string wide_token =
      " \xE9\x85\x8D\xE5\xAF\xB9\xE4\xBB\xA4\xE7\x89\x8C\xE9\x85\x8D\xE5\xAF\xB9\xE4\xBB\xA4\xE7\x89\x8C"
      "\xE9\x85\x8D\xE5\xAF\xB9\xE4\xBB\xA4\xE7\x89\x8C\xE9\x85\x8D\xE5\xAF\xB9\xE4\xBB\xA4\xE7\x89\x8C"
      "\xE9\x85\x8D\xE5\xAF\xB9\xE4\xBB\xA4\xE7\x89\x8C ";  // 20 CJK characters
  auto wide = validate_remote_access_config("https://remote.example.com", wide_token, true);
  ASSERT_TRUE(wide) << wide.error().full_text();
  EXPECT_EQ(wide->pairing_token, wide_token);
  EXPECT_TRUE(wide->cloudflare_access_protected);
  auto nineteen = validate_remote_access_config("https://remote.example.com",
                                                wide_token.substr(0, wide_token.size() - 4), true);
  EXPECT_FALSE(nineteen);
}

}  // namespace
}  // namespace tarvo::web_api
