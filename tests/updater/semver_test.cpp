// Version order as the update check uses it: precedence of releases and pre-releases, then build metadata,
// and the texts that are no version at all.
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace tarvo::updater {
namespace {

int order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  if (!x || !y) return 99;
  const auto c = compare_semver(*x, *y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(UpdaterSemver, PrecedenceThenBuildMetadata) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  };
  const Row rows[] = {
      {"1.2.0", "1.3.0-beta.1", -1},
      {"1.3.0", "1.3.0-beta.2", 1},  // a pre-release ranks below its release
      {"1.3.0", "1.3.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numbers by value
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+b", "1.0.0+a", 1},  // build metadata only between equal versions
      {"1.0.0", "1.0.0+a", -1},
      {"1.0.1+a", "1.0.0+z", 1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& row : rows) EXPECT_EQ(order(row.a, row.b), row.want) << row.a << " vs " << row.b;
}

TEST(UpdaterSemver, OnlyVersionsAreRead) {
  const char* bad[] = {"",           "1",      "1.2",       "1.2.3.4",
                       "01.2.3",     "1.02.3", "1.2.3-",    "1.2.3-01",
                       "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3",
                       "1.2.x",      "v1.2.3", "1.2.3-é",   "18446744073709551616.0.0"};
  for (const char* text : bad) EXPECT_FALSE(parse_semver(text)) << text;
  auto v = parse_semver("1.3.0-beta.1+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(v->build, "exp.sha.5114f85");
  EXPECT_TRUE(
      parse_semver("1.0.0-0a.-x+001"));  // leading zeros are fine where the identifier is not a number

  EXPECT_EQ(strip_version_prefix("vv2.0.0"), "2.0.0");
  EXPECT_EQ(strip_version_prefix("2.0.0"), "2.0.0");
  EXPECT_EQ(strip_version_prefix("vvv"), "");
}

}  // namespace
}  // namespace tarvo::updater
