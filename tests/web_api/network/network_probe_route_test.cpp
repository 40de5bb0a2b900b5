// POST /api/v1/network/probe on the console program: one trigger a second, none from an untrusted origin.
#include <gtest/gtest.h>

#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

TEST(NetworkProbeRoute, OneTriggerASecondAndNoneFromAStranger) {
  tarvo::testing::TempDir dir;
  WebApiProgram program(dir.path() / "home", dir.path() / "data", std::nullopt);
  auto probe = [&](const char* origin) {
    auto r = net::HttpRequest::post(program.url("/api/v1/network/probe"));
    if (origin) r.header("Origin", origin);
    return program.send(std::move(r));
  };
  // Refused before the gate: the first trusted request after it is still accepted.
  auto stranger = probe("http://evil.example");
  EXPECT_EQ(stranger.status(), 403);
  EXPECT_EQ(stranger.text(), R"({"error":"origin forbidden"})");
  auto first = probe(nullptr);
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.text(), R"({"triggered":true})");
  EXPECT_EQ(probe(nullptr).text(), R"({"triggered":false})");
}

}  // namespace
}  // namespace tarvo::web_api::test
