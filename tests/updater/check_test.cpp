// The update check's reading of manifests and its choice on the beta channel.
#include "updater/check.h"

#include <gtest/gtest.h>

namespace tarvo::updater {
namespace {

using nlohmann::json;

// The source is also the end of the address, so the offers of two channels differ in both. The
// second field, the notes, is left unset.
AvailableUpdate offer(std::string version, std::string source) {
  return AvailableUpdate{std::move(version), std::nullopt, "https://p.test/" + source, source, "S"};
}

TEST(UpdateCheck, ManifestRows) {
  const SemVer running = *parse_semver("1.0.0");
  struct Row {
    const char* name;
    json manifest;
    // Both "nothing newer" and an error leave this empty; `error` tells the two apart.
    std::optional<std::string> version;  // the offer's, none: nothing newer
    std::string error;                   // the start of the error text, empty: no error
  };
  // Address and signature sit inside the platform's entry, so a manifest built on it needs neither
  // at its top level.
  const json linux_entry = {{"linux-x86_64", {{"url", "https://p.test/linux"}, {"signature", "L"}}}};
  // Every leading "v" is dropped, so "vv2.0.0" is offered as 2.0.0. "1.0.0+b" counts as newer than
  // 1.0.0, although SemVer precedence ignores build metadata. The row with other platforms only
  // has version 0.1.0, older than the running one, and still fails: the platform is looked up
  // before the versions are compared.
  const Row rows[] = {
      {"v prefix", {{"version", "v1.2.0"}, {"url", "https://p.test/a"}, {"signature", "S"}}, "1.2.0", ""},
      {"name stands in", {{"name", "vv2.0.0"}, {"url", "u"}, {"signature", "S"}}, "2.0.0", ""},
      {"equal", {{"version", "1.0.0"}, {"url", "u"}, {"signature", "S"}}, std::nullopt, ""},
      {"older", {{"version", "0.9.0"}, {"url", "u"}, {"signature", "S"}}, std::nullopt, ""},
      {"pre-release of the running",
       {{"version", "1.0.0-rc.1"}, {"url", "u"}, {"signature", "S"}},
       std::nullopt,
       ""},
      {"build metadata", {{"version", "1.0.0+b"}, {"url", "u"}, {"signature", "S"}}, "1.0.0+b", ""},
      {"platform entry", {{"version", "1.1.0"}, {"platforms", linux_entry}}, "1.1.0", ""},
      {"other platforms only",
       {{"version", "0.1.0"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "S"}}}}}},
       std::nullopt,
       "None of the fallback platforms `linux-x86_64` were found in the response `platforms` object"},
      {"no url",
       {{"version", "1.1.0"}, {"signature", "S"}},
       std::nullopt,
       "the `url` field was not set on the updater response"},
      {"no signature",
       {{"version", "1.1.0"}, {"url", "u"}},
       std::nullopt,
       "the `signature` field was not set on the updater response"},
      {"pub_date yesterday",
       {{"version", "1.1.0"}, {"url", "u"}, {"signature", "S"}, {"pub_date", "yesterday"}},
       std::nullopt,
       "invalid value for `pub_date`: "},
      {"pub_date",
       {{"version", "1.1.0"}, {"url", "u"}, {"signature", "S"}, {"pub_date", "2024-01-02T03:04:05Z"}},
       "1.1.0",
       ""},
      {"no version", {{"url", "u"}, {"signature", "S"}}, std::nullopt, "missing field `version`"},
      {"not semver",
       {{"version", "1.2"}, {"url", "u"}, {"signature", "S"}},
       std::nullopt,
       "invalid value for `version`"},
  };
  for (const auto& row : rows) {
    auto got = read_manifest_offer(row.manifest, kPlatformKeys, running, "stable");
    if (!row.error.empty()) {
      ASSERT_FALSE(got) << row.name;
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
      // The `pub_date` text needs this, as a reason follows its colon.
      EXPECT_EQ(got.error().full_text().rfind(row.error, 0), 0u)
          << row.name << ": " << got.error().full_text();
      continue;
    }
    ASSERT_TRUE(got) << row.name << ": " << got.error().full_text();
    // Two layers: the result holds an error or an optional, and an empty optional means that the
    // manifest was read but offers nothing newer.
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->version) : std::nullopt, row.version) << row.name;
  }

  json notes = {{"version", "1.1.0"}, {"notes", "fixes"}, {"platforms", linux_entry}};
  auto with_notes = read_manifest_offer(notes, kPlatformKeys, running, "beta");
  ASSERT_TRUE(with_notes && *with_notes);
  EXPECT_EQ((*with_notes)->signature, "L");
  // The manifest's "notes" come out as "body". The signature stays out of the serialized form,
  // though the offer carries it.
  EXPECT_EQ(serialize_available_update(**with_notes).dump(),
            R"({"version":"1.1.0","body":"fixes","url":"https://p.test/linux","source":"beta"})");
  // Without notes the body is written as null; the key is not left out.
  auto plain = read_manifest_offer(rows[0].manifest, kPlatformKeys, running, "stable");
  EXPECT_EQ(serialize_available_update(**plain).dump(),
            R"({"version":"1.2.0","body":null,"url":"https://p.test/a","source":"stable"})");
}

TEST(UpdateCheck, BetaAnswersOnlyWhenStrictlyNewer) {
  using Answer = ChannelAnswer;
  // A channel's answer has three states: an offer, an empty optional for nothing newer, and an
  // error. The rows combine them.
  auto some = [](const char* v, const char* source) {
    return Answer(std::optional<AvailableUpdate>(offer(v, source)));
  };
  const Answer nothing = std::optional<AvailableUpdate>{};
  struct Row {
    const char* name;
    Answer stable;
    Answer beta;
    std::optional<std::string> source;  // of the answer, none: null
  };
  // A pre-release sorts below its release, so 1.3.0-beta.2 loses to stable 1.3.0, while
  // 1.3.0-beta.1 beats 1.2.0. A tie goes to stable, and so does a beta version that cannot be
  // parsed. When one channel fails, the other's answer stands, even if that answer is "nothing
  // newer".
  const Row rows[] = {
      {"beta newer", some("1.2.0", "stable"), some("1.3.0-beta.1", "beta"), "beta"},
      {"release above its pre-release", some("1.3.0", "stable"), some("1.3.0-beta.2", "beta"), "stable"},
      {"equal", some("1.3.0", "stable"), some("1.3.0", "beta"), "stable"},
      {"stable only", some("1.3.0", "stable"), nothing, "stable"},
      {"beta only", nothing, some("1.3.0-beta.1", "beta"), "beta"},
      {"neither", nothing, nothing, std::nullopt},
      {"204 stable, failing beta", nothing, fail(Error("http 500")), std::nullopt},
      {"failing stable, beta offer", fail(Error("dns")), some("2.0.0-beta.1", "beta"), "beta"},
      {"unreadable beta version", some("1.3.0", "stable"), some("x", "beta"), "stable"},
  };
  for (const auto& row : rows) {
    auto got = choose_beta_answer(row.stable, row.beta);
    // No row may end in an error, because in each of them at least one channel has answered.
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->source) : std::nullopt, row.source) << row.name;
  }
  // Only the failure of both channels is an error. Its text joins the two, each with its chain of
  // causes, so the nested beta error reads "b: c".
  auto both = choose_beta_answer(fail(Error("a")), fail(Error("b", Error("c"))));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().full_text(), "Stable and Beta update checks failed: stable=a; beta=b: c");
}

}  // namespace
}  // namespace tarvo::updater
