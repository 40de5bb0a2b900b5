/*
 * Checks the registry that hands out tokens for preview folders and files, together with the URL
 * and path helpers used beside it. A registration returns a token, a lookup turns the token back
 * into its target and also marks it as recently used, and a full registry drops the least recently
 * used entry. The order of registrations and lookups is therefore part of what each test sets up.
 * A token source that throws makes the registry refuse all further work.
 */
#include "documents/preview_capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;

PreviewCapabilityTarget folder(const std::string& root) {
  return PreviewCapabilityTarget{PreviewCapabilityTarget::Directory{root}};
}

// 43 is the unpadded base64url length of 32 bytes: 256 bits at 6 bits a character, rounded up. The
// cast is needed because std::isalnum is undefined for negative char values.
bool is_token(const std::string& token) {
  if (token.size() != 43) return false;
  for (char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

TEST(PreviewCapabilities, TokensAre43Base64UrlCharactersAndNeverRepeat) {
  PreviewCapabilityRegistry registry;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The target is the same on each turn, yet every registration gets an entry and a token of its
    // own, as the final size of 50 shows.
    auto token = register_preview_capability(registry, folder("/same"));
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_token(*token)) << *token;
    EXPECT_TRUE(seen.insert(*token).second) << *token;
  }
  EXPECT_EQ(registry.size(), 50u);
}

TEST(PreviewCapabilities, The257thRegistrationEvictsTheLeastRecentlyUsed) {
  struct Row {
    const char* name;
    int served;          // the registration looked up once after registering it, or -1
    int evicted_at_257;  // the registration gone after 257, or -1 for none
  };
  const Row rows[] = {{"no lookups", -1, 0}, {"first served", 0, 1}, {"middle served", 100, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PreviewCapabilityRegistry registry;
    std::vector<std::string> tokens;
    for (int i = 0; i < 257; ++i) {
      tokens.push_back(register_preview_capability(registry, folder("/d" + std::to_string(i))).value());
      // For the row that serves registration 0 this holds at i = 255, when the registry has just
      // become full. The lookup makes 0 the newest, so the next registration pushes out 1 instead.
      // The check for r.served >= 0 keeps the -1 row from indexing the tokens.
      if (i == r.served + 255 && r.served >= 0) {
        // Served late, just before the registrations would have pushed it out.
        ASSERT_TRUE(lookup_preview_capability(registry, tokens[static_cast<std::size_t>(r.served)]));
      }
      EXPECT_LE(registry.size(), kMaxPreviewCapabilities);
    }
    EXPECT_EQ(registry.size(), kMaxPreviewCapabilities);
    for (int i = 0; i < 257; ++i) {
      const bool known = lookup_preview_capability(registry, tokens[static_cast<std::size_t>(i)]).has_value();
      EXPECT_EQ(known, i != r.evicted_at_257) << i;
      if (i == r.evicted_at_257) break;  // looking the others up reorders them
    }
  }
}

TEST(PreviewCapabilities, AServedTokenOutlivesLaterUnservedOnes) {
  PreviewCapabilityRegistry registry;
  const std::string kept = register_preview_capability(registry, folder("/kept")).value();
  const std::string dropped = register_preview_capability(registry, folder("/dropped")).value();
  EXPECT_EQ(lookup_preview_capability(registry, kept), folder("/kept"));
  // With the two above this makes 257 registrations, one more than fit. "kept" was registered
  // first but looked up since, so "dropped" is the one to go.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(register_preview_capability(registry, folder("/x")));
  EXPECT_EQ(lookup_preview_capability(registry, dropped), std::nullopt);
  EXPECT_EQ(lookup_preview_capability(registry, kept), folder("/kept"));
  EXPECT_EQ(lookup_preview_capability(registry, "unknown"), std::nullopt);
}

TEST(PreviewCapabilities, FileTargetsAreCopiedOutWhole) {
  PreviewCapabilityRegistry registry;
  const PreviewCapabilityTarget file{PreviewCapabilityTarget::File{"/c/preview.pdf", "report.pdf"}};
  const std::string token = register_preview_capability(registry, file).value();
  // The comparison covers the path on disk and the published name, which differ here.
  EXPECT_EQ(lookup_preview_capability(registry, token), file);
}

TEST(PreviewCapabilities, APoisonedRegistryStaysUnavailableAndUnchanged) {
  int draws = 0;
  // The second draw throws in the middle of a registration. Counting the draws lets the test see
  // whether a later call still asks for a token.
  PreviewCapabilityRegistry registry([&draws]() -> std::string {
    if (++draws == 2) throw std::runtime_error("random source failed");
    return "token-" + std::to_string(draws);
  });
  ASSERT_EQ(register_preview_capability(registry, folder("/a")).value(), "token-1");
  // The failing call passes the exception on; the calls after it return an error value instead.
  EXPECT_THROW((void)register_preview_capability(registry, folder("/b")), std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    auto refused = register_preview_capability(registry, folder("/c"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Preview capability registry is unavailable");
  }
  EXPECT_EQ(draws, 2);  // refused before a token is drawn
  EXPECT_EQ(registry.size(), 1u);
  // The entry is still held, as the size above shows, but a lookup no longer gives it out.
  EXPECT_EQ(lookup_preview_capability(registry, "token-1"), std::nullopt);  // served as unknown
}

TEST(PreviewCapabilities, UrlEncodesTheNameOverItsUtf8Bytes) {
  struct Row {
    const char* name;
    const char* segment;
  };
  // The slash is encoded as well, so a name stays one path segment and cannot add levels, a query
  // or a fragment to the URL.
  const Row rows[] = {{"my page ü.html", "my%20page%20%C3%BC.html"},
                      {"A-z_0.9~", "A-z_0.9~"},
                      {"a/b?#%.html", "a%2Fb%3F%23%25.html"},
                      {"报告.html", "%E6%8A%A5%E5%91%8A.html"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(preview_capability_url("TOKEN", r.name), std::string("/api/v1/previews/TOKEN/") + r.segment);
  }
}

TEST(PreviewCapabilities, ResolvePreviewFile) {
  tarvo::testing::TempDir dir;
  const fs::path file = dir.path() / "a.html";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir.path() / "link.html");
  fs::create_directory(dir.path() / "sub");
  // The expected side is made canonical too, because the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(resolve_preview_file(dir.path() / "link.html").value(), fs::canonical(file));
  // A folder does resolve, so it is refused with a message of its own rather than the one for a
  // missing path.
  EXPECT_EQ(resolve_preview_file(dir.path() / "sub").error().message(), "Preview path is not a regular file");
  EXPECT_EQ(resolve_preview_file(dir.path() / "none").error().message(),
            "Cannot resolve preview file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvo::documents
