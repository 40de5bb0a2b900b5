// The update check over the wire: both manifests served by the loopback update service, the beta
// channel's choice between them, and the statuses and bodies a manifest address may answer.
#include "updater/fetch.h"

#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/update_fixture.h"

namespace tarvo::updater {
namespace {

// The loopback update service and a runtime to check against it.
class CheckService {
 public:
  // `check` blocks on this runtime's executor, so the runtime has to be started first. It is also
  // declared after `fixture_`, so it is destroyed before the service its tasks talk to.
  CheckService() { runtime_.start(); }
  ~CheckService() { runtime_.stop(); }
  // The running version is fixed at 1.0.6, which decides what counts as an offer: 1.2.0 and 2.0.0
  // are newer, while a manifest that names 1.0.6 itself yields null.
  Result<nlohmann::ordered_json> check(UpdateChannel channel) {
    CheckTarget target{fixture_.base_url(), *parse_semver("1.0.6")};
    return async::block_on(runtime_.executor(), updater_check(target, channel));
  }
  // Both channels get the same address and signature text, so only `version` and `source` in the
  // answer tell which manifest won. The signature is a plain "S" and the check still makes an
  // offer of it.
  std::string offer(const char* version) {
    return test::UpdateFixture::manifest(version, "https://p.test/p", "S");
  }
  // Counts over the whole life of the service, not since the last row. The header expectation sits
  // outside the path test, so one call checks the `Accept` header of every recorded request,
  // including those for other paths.
  std::size_t fetched(const char* path) {
    std::size_t n = 0;
    for (const auto& r : fixture_.requests()) {
      n += r.path == path;
      EXPECT_EQ(r.header("Accept"), "application/json");
    }
    return n;
  }

  test::UpdateFixture fixture_;
  async::Runtime runtime_{test::checked_runtime_options()};
};

// With the beta channel both manifests count. The higher version wins and stable wins a tie, one
// failing manifest is only a warning, and an error comes back only when both fail.
TEST(UpdateCheck, BetaChannelRows) {
  CheckService s;
  struct Row {
    const char* name;
    int stable_status;
    std::string stable;
    int beta_status;
    std::string beta;
    // Null stands for a successful check without an offer. When `error` is set this field is not
    // looked at.
    nlohmann::json answer;  // null: no offer
    std::string error;
    std::string warning;
  };
  // Traced by version order: 1.3.0-beta.1 beats 1.2.0 because the minor number decides first, but
  // 1.3.0-beta.2 loses to 1.3.0 because a pre-release ranks below its own release. The failing
  // rows mix a bad status with an unreadable body, so the combined message has to carry a
  // different cause for each channel.
  const Row rows[] = {
      {"beta newer",
       200,
       s.offer("1.2.0"),
       200,
       s.offer("1.3.0-beta.1"),
       {{"version", "1.3.0-beta.1"}, {"source", "beta"}},
       "",
       ""},
      {"pre-release below its release",
       200,
       s.offer("1.3.0"),
       200,
       s.offer("1.3.0-beta.2"),
       {{"version", "1.3.0"}, {"source", "stable"}},
       "",
       ""},
      {"equal versions",
       200,
       s.offer("1.3.0"),
       200,
       s.offer("1.3.0"),
       {{"version", "1.3.0"}, {"source", "stable"}},
       "",
       ""},
      {"stable none, beta offers",
       204,
       "",
       200,
       s.offer("1.3.0-beta.1"),
       {{"version", "1.3.0-beta.1"}, {"source", "beta"}},
       "",
       ""},
      {"stable 204, beta fails", 204, "", 404, "nope", nullptr, "",
       "[updater_check] beta manifest unavailable: Could not fetch a valid release JSON from the remote"},
      {"stable fails, beta none", 500, "", 204, "", nullptr, "",
       "[updater_check] stable manifest unavailable: Could not fetch a valid release JSON from the remote"},
      {"both fail", 404, "", 200, "{not json", nullptr,
       "Stable and Beta update checks failed: stable=Could not fetch a valid release JSON from the remote; "
       "beta=error decoding response body",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both manifests are set anew for each row because the service is shared; otherwise a row
    // would be answered with the previous row's body.
    s.fixture_.set_manifest("stable", row.stable_status, row.stable);
    s.fixture_.set_manifest("beta", row.beta_status, row.beta);
    // The capture is made per row and before the check, so the count of one warning below covers
    // this check alone.
    testing::ProcessLog log("app_lib::updater");
    auto answer = s.check(UpdateChannel::Beta);
    if (!row.error.empty()) {
      ASSERT_FALSE(answer);
      // `rfind(text, 0) == 0` is a prefix test: the message may go on with details of the parser
      // after the expected part.
      EXPECT_EQ(answer.error().full_text().rfind(row.error, 0), 0u) << answer.error().full_text();
      // A failed answer holds no JSON, so the dereferences below must not be reached.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().full_text();
    if (row.answer.is_null()) {
      EXPECT_EQ(*answer, nullptr);
    } else {
      EXPECT_EQ((*answer)["version"], row.answer["version"]);
      EXPECT_EQ((*answer)["source"], row.answer["source"]);
      // `offer` passes no notes, and the answer then carries `body` as an explicit null.
      EXPECT_EQ((*answer)["body"], nullptr);
      EXPECT_EQ((*answer)["url"], "https://p.test/p");
    }
    if (!row.warning.empty()) {
      // Exactly one message, so a warning logged twice fails too. Rows without a warning make no
      // claim about the log.
      EXPECT_EQ(log.messages_with(row.warning).size(), 1u) << row.warning;
    }
  }
}

TEST(UpdateCheck, StableManifestRows) {
  CheckService s;
  struct Row {
    const char* name;
    int status;
    std::string body;
    // Read only when `error` is empty; it then chooses between the null answer and the offer.
    std::string version;  // empty: null
    std::string error;
  };
  // The darwin row offers 0.1.0, older than the running 1.0.6, and still expects an error: the
  // platform is looked up before the versions are compared. The offer row is written as `v2.0.0`
  // and must come back without the prefix.
  const Row rows[] = {
      {"offer", 200, test::UpdateFixture::manifest("v2.0.0", "https://p.test/p", "S", "notes"), "2.0.0", ""},
      {"204", 204, "", "", ""},
      {"equal to the running", 200, s.offer("1.0.6"), "", ""},
      {"404", 404, "", "", "Could not fetch a valid release JSON from the remote"},
      {"bad JSON", 200, "{\"version\":", "", "error decoding response body"},
      {"pub_date yesterday", 200,
       R"({"version":"2.0.0","pub_date":"yesterday","url":"https://p.test/p","signature":"S"})", "",
       "invalid value for `pub_date`: "},
      {"only darwin", 200,
       R"({"version":"0.1.0","platforms":{"darwin-aarch64":{"url":"https://p.test/d","signature":"S"}}})", "",
       "None of the fallback platforms `linux-x86_64` were found in the response `platforms` object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    s.fixture_.set_manifest("stable", row.status, row.body);
    auto answer = s.check(UpdateChannel::Stable);
    if (!row.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full_text().rfind(row.error, 0), 0u) << answer.error().full_text();
    } else if (row.version.empty()) {
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_EQ(*answer, nullptr);
    } else {
      ASSERT_TRUE(answer) << answer.error().full_text();
      // The whole text is compared, so the order of the keys is part of the contract;
      // `ordered_json` keeps them as inserted. The literal belongs to the one offering row.
      EXPECT_EQ(answer->dump(),
                R"({"version":"2.0.0","body":"notes","url":"https://p.test/p","source":"stable"})");
    }
  }
  EXPECT_EQ(s.fetched("/tarvo/beta/update.json"), 0u);  // the stable channel never asks the beta manifest
  // One request per row, so a 404 or an unreadable body is not asked for again.
  EXPECT_EQ(s.fetched("/tarvo/update.json"), std::size(rows));
}

TEST(UpdateCheck, ChannelNamesAreExact) {
  CheckService s;
  EXPECT_EQ(parse_update_channel("stable"), UpdateChannel::Stable);
  EXPECT_EQ(parse_update_channel("beta"), UpdateChannel::Beta);
  // No case folding and no trimming: a trailing space or an empty name gives no channel rather
  // than a default one.
  for (const char* bad : {"Beta", "STABLE", "", "beta "}) EXPECT_FALSE(parse_update_channel(bad)) << bad;
  EXPECT_EQ(manifest_url("http://h", UpdateChannel::Beta), "http://h/tarvo/beta/update.json");
}

}  // namespace
}  // namespace tarvo::updater
