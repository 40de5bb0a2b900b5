// The console program's network probe against a loopback tenant service, read through GET /network/status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/loopback_program.h"
#include "support/wait.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

using nlohmann::json;

// The first non-null status the program shows.
json first_status(test::WebApiProgram& program) {
  json shown;
  // A reply other than 200 and a JSON null both count as "not yet": the route shows null until a
  // probe has a result. If the wait runs out, the last parsed value is still returned, so the
  // caller's is_object assertion ends the case instead of at() throwing on null.
  const bool seen = tarvo::test::wait_until([&] {
    auto r = program.get("/api/v1/network/status");
    if (r.status() != 200) return false;
    shown = json::parse(r.body);
    return !shown.is_null();
  });
  EXPECT_TRUE(seen) << "no probe result";
  return shown;
}

class NetworkProbeProgramTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
};
using NetworkProbe = NetworkProbeProgramTest;

TEST_F(NetworkProbe, ProgramShowsTheTenantServicesState) {
  tarvo::test::HttpTestServer tenant;
  // The 503 is an answer, so this case expects a measured latency beside the degraded state; the
  // closed port gives no answer and therefore no latency.
  tenant.route("HEAD", "/*", [](const tarvo::test::TestRequest&, tarvo::test::TestExchange& ex) { ex.respond(503); });
  tarvo::test::ReservedPort closed;
  struct Case {
    std::string url;
    const char* status;
    json error_kind;
    bool latency;
  };
  const std::vector<Case> cases = {
      {tenant.url(""), "server-degraded", nullptr, true},
      {"http://127.0.0.1:" + std::to_string(closed.port()), "offline", "connect_refused", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a home and data folder of its own, "0" and then "1", so the second program
    // cannot show a status or setting left by the first.
    const auto dir = temp_.path() / std::to_string(n++);
    test::WebApiProgram program(dir / "home", dir / "data", std::nullopt, {{"TARVO_CLOUD_TENANT_URL", c.url}});
    const json shown = first_status(program);
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown.at("status"), c.status) << shown.dump();
    EXPECT_EQ(shown.at("errorKind"), c.error_kind) << shown.dump();
    EXPECT_EQ(shown.at("latencyMs").is_number_integer(), c.latency) << shown.dump();
    // Checked apart from the integer test, because a missing latency must be an explicit null; a
    // string or a fraction would also fail is_number_integer and pass as "none".
    EXPECT_EQ(shown.at("latencyMs").is_null(), !c.latency) << shown.dump();
    EXPECT_TRUE(shown.at("lastCheckAtMs").is_number_integer());
    EXPECT_EQ(program.get("/api/v1/network/status", {{"Origin", "http://evil.example"}}).status(), 403);
    ASSERT_TRUE(program.interrupt());
  }
}

}  // namespace
}  // namespace tarvo::web_api
