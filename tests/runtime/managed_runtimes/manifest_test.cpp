/*
 * Feeds hand-built JSON texts to deserialize_RuntimeManifest and compares the outcome, mostly the
 * exact error text, with what is expected. Most texts come from two helpers: artifact builds the
 * innermost object and manifest_with wraps it as runtime "primary" on linux-x64, so a case differs
 * from its neighbours only in the field under test. The URL rule and the platform lookup are also
 * called directly. The texts pin two layers: faults in the JSON itself, reported as InvalidJson,
 * and faults in values that were read correctly.
 */
#include "runtime/managed_runtimes/manifest.h"

#include <gtest/gtest.h>

namespace {

using namespace tarvo::runtime::managed_runtimes;

// A digest of valid length, used wherever the hash is not under test. The round parentheses
// matter: with braces the compiler would take 64 and 'a' as two characters of the string.
const std::string kSha(64, 'a');

// 63 hex digits and then a letter that is not one, appended in place: g++ 12's optimiser misreads
// `std::string(n, c) + "..."` as an overflow.
std::string sha_with_bad_digit() {
  std::string out(63, 'a');
  out += 'g';
  return out;
}

// Both arguments are spliced in without escaping. The source lands between quotes, so it must not
// contain a quote itself, while the artifact must already be a complete JSON value.
std::string manifest_with(const std::string& source, const std::string& artifact) {
  return R"({"bundleVersion":"1","source":")" + source + R"(","runtimes":{"primary":{"version":"1","platforms":{"linux-x64":)" +
         artifact + "}}}}";
}

// The extra text lands directly after the closing quote of sha256, so it has to bring its own
// leading comma, as in ,"sizeBytes":0 and must leave the closing brace to this function.
std::string artifact(const std::string& url, const std::string& sha = kSha, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","sha256":")" + sha + "\"" + extra + "}";
}

TEST(RuntimeManifest, TrustedUrlRuleOnTheRawAuthority) {
  // The rows pin how literal the rule is. "localhost:8443" passes but "localhost" without a port
  // does not, an upper-case scheme is refused, and an authority with no path after it is enough.
  // Numeric loopback addresses fail even with a port.
  const std::pair<const char*, bool> cases[] = {
      {"https://cdn.example.com/a.tgz", true}, {"https://localhost:8443/a", true}, {"https://localhost/a", false},
      {"https://127.0.0.1:8443/a", false},     {"https://::1/a", false},           {"https://0.0.0.0/a", false},
      {"https:///a", false},                   {"http://cdn.example.com/a", false}, {"HTTPS://cdn.example.com/a", false},
      {"https://", false},                     {"https://cdn.example.com", true},
  };
  for (const auto& [url, trusted] : cases) EXPECT_EQ(is_trusted_artifact_url(url), trusted) << url;
}

TEST(RuntimeManifest, ValidationCasesGiveTheirExactTexts) {
  // Each row pairs a manifest with its error text, and an empty text means it must be accepted.
  // Lengths 63 and 65 sit on both sides of the required 64, and upper-case hex digits pass. A file
  // URL is accepted for the sources "local-dev" and "test-fixture", but "Local-Dev" is refused, so
  // the source is matched by case. A null sizeBytes passes where 0 does not, and an unknown key
  // such as "extra" is ignored.
  const std::pair<std::string, std::string> cases[] = {
      {manifest_with("cdn", artifact("https://cdn.example.com/a.tgz", std::string(64, 'A'))), ""},
      {manifest_with("cdn", artifact("https://cdn.example.com/a.tgz", std::string(63, 'a'))),
       "invalid sha256 for runtime primary: " + std::string(63, 'a')},
      {manifest_with("cdn", artifact("https://cdn.example.com/a.tgz", std::string(65, 'a'))),
       "invalid sha256 for runtime primary: " + std::string(65, 'a')},
      {manifest_with("cdn", artifact("https://cdn.example.com/a.tgz", sha_with_bad_digit())),
       "invalid sha256 for runtime primary: " + sha_with_bad_digit()},
      {manifest_with("cdn", artifact("https://127.0.0.1:8443/a.tgz")),
       "untrusted runtime artifact url for primary on linux-x64: https://127.0.0.1:8443/a.tgz"},
      {manifest_with("local-dev", artifact("file:///srv/rt/a.tgz")), ""},
      {manifest_with("test-fixture", artifact("file:///srv/rt/a.tgz")), ""},
      {manifest_with("unit-test", artifact("file://rt/a.tgz")),
       "untrusted runtime artifact url for primary on linux-x64: file://rt/a.tgz"},
      {manifest_with("cdn", artifact("file:///srv/rt/a.tgz")),
       "untrusted runtime artifact url for primary on linux-x64: file:///srv/rt/a.tgz"},
      {manifest_with("Local-Dev", artifact("file:///srv/rt/a.tgz")),
       "untrusted runtime artifact url for primary on linux-x64: file:///srv/rt/a.tgz"},
      {manifest_with("cdn", artifact("https://cdn.example.com/a", kSha, R"(,"sizeBytes":0)")),
       "invalid artifact size for runtime primary: 0"},
      {manifest_with("cdn", artifact("https://cdn.example.com/a", kSha, R"(,"sizeBytes":null)")), ""},
      {manifest_with("cdn", artifact("https://cdn.example.com/a", kSha, R"(,"archiveFormat":"TAR.GZ")")),
       "unsupported archive format for runtime primary: TAR.GZ"},
      {manifest_with("cdn", artifact("https://cdn.example.com/a", kSha, R"(,"archiveFormat":"tar.xz")")),
       "unsupported archive format for runtime primary: tar.xz"},
      {manifest_with("cdn", artifact("https://cdn.example.com/a", kSha, R"(,"archiveFormat":"tgz","extra":1)")), ""},
      {R"({"bundleVersion":"1","source":"cdn","runtimes":{}})", "runtime manifest must include runtimes"},
      {R"({"bundleVersion":"1","source":"cdn","runtimes":{"x":{"version":"1","platforms":{}}}})",
       "runtime manifest must include platforms for x"},
  };
  for (const auto& [text, expected] : cases) {
    auto m = deserialize_RuntimeManifest(text);
    if (expected.empty()) {
      // The error is read only when there is no value, hence the conditional in the failure text.
      EXPECT_TRUE(m.has_value()) << text << " -> " << (m ? "" : m.error().message());
    } else {
      // Must be an ASSERT, because the next line reads the error, which a successful parse does
      // not have. A failure here ends the whole test, so later rows are not run.
      ASSERT_FALSE(m.has_value()) << text;
      EXPECT_EQ(m.error().message(), expected) << text;
    }
  }
}

TEST(RuntimeManifest, RuntimesAreCheckedInKeyOrder) {
  // b's fault (empty platforms) comes earlier in the step order, but a sorts first.
  const std::string text = R"({"bundleVersion":"1","source":"cdn","runtimes":{"b":{"version":"1","platforms":{}},
    "a":{"version":"1","platforms":{"linux-x64":{"url":"https://cdn.example.com/a","sha256":"xyz"}}}}})";
  // The digest "xyz" is reported even though b stands first in the text, so neither document order
  // nor a pass over all runtimes per rule would give this result.
  auto m = deserialize_RuntimeManifest(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "invalid sha256 for runtime a: xyz");
}

TEST(RuntimeManifest, ReadingErrorsAreInvalidJson) {
  const char* cases[] = {
      R"({"bundleVersion":"1","source":"cdn"})",                                     // missing runtimes
      R"({"bundleVersion":"1","bundleVersion":"2","source":"cdn","runtimes":{}})",   // duplicate record key
      R"({"bundleVersion":"1","source":"cdn","mirrors":null,"runtimes":{}})",        // null mirrors
      R"({"bundleVersion":1,"source":"cdn","runtimes":{}})",                          // wrong type
      R"({"bundleVersion":"1","source":"cdn","runtimes":{}} x)",                     // trailing characters
  };
  // The record with a repeated bundleVersion fails here, while repeated names inside the runtimes
  // and platforms maps are accepted by the test further down. The two kinds of object follow
  // different rules.
  for (const char* text : cases) {
    auto m = deserialize_RuntimeManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().kind, RuntimeManifestError::Kind::InvalidJson) << text;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means
    // "begins with". The parser's own wording after the prefix is left open.
    EXPECT_EQ(m.error().message().rfind("invalid runtime manifest json: ", 0), 0u) << m.error().message();
  }
  // A negative or fractional size already fails while the JSON is read. Compare sizeBytes 0 above,
  // which is read as a number and then refused with its own "invalid artifact size" text.
  for (const char* size : {"-1", "1.5"}) {
    auto m = deserialize_RuntimeManifest(manifest_with("cdn", artifact("https://cdn.example.com/a", kSha,
                                                                        std::string(",\"sizeBytes\":") + size)));
    ASSERT_FALSE(m) << size;
    EXPECT_EQ(m.error().kind, RuntimeManifestError::Kind::InvalidJson) << size;
  }
}

TEST(RuntimeManifest, RepeatedMapKeysKeepTheLaterEntry) {
  // The repetition happens at two levels: "primary" appears twice, and inside its second entry
  // "linux-x64" appears twice. The later entry replaces the earlier one at both levels, so the URL
  // expected below is the one ending in "second".
  const std::string text = R"({"bundleVersion":"1","source":"cdn","runtimes":{
    "primary":{"version":"old","platforms":{"linux-x64":{"url":"https://cdn.example.com/old","sha256":")" + kSha + R"("}}},
    "primary":{"version":"new","platforms":{
      "linux-x64":{"url":"https://cdn.example.com/first","sha256":")" + kSha + R"("},
      "linux-x64":{"url":"https://cdn.example.com/second","sha256":")" + kSha + R"("}}}}})";
  auto m = deserialize_RuntimeManifest(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->runtimes.at("primary").version, "new");
  auto a = platform_artifact(m->runtimes, "primary", RuntimePlatform::LinuxX64);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->url, "https://cdn.example.com/second");
  // The manifest lists only linux-x64, so this lookup must fail. The message uses the manifest's
  // spelling of the platform, "win32-x64", and not the enumerator's name.
  auto missing = platform_artifact(m->runtimes, "primary", RuntimePlatform::WindowsX64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing runtime artifact for primary on win32-x64");
}

}  // namespace
