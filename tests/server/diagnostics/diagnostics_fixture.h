#pragma once
// What the diagnostics upload tests share: a signed-in login against the loopback cloud, the two sources in
// a folder of the test's own, and small file helpers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/auth_test_support.h"
#include "server/diagnostics/diagnostics_upload.h"
#include "support/test_home.h"

namespace tarvo::server::diagnostics::fixture {

namespace fs = std::filesystem;

inline void write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | mode) << text;
}
inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// n telemetry lines {"n":0} ... {"n":n-1}.
inline std::string lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
  return out;
}

class DiagnosticsTest : public auth::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    login_ = auth::testing::make_login(now(), "dg", std::chrono::hours(1), std::chrono::hours(1),
                                       std::chrono::hours(24));
    sources_.log_root = tmp_.path() / "profile" / ".vostrand";
    sources_.metrics_file = tmp_.path() / "data" / "logs" / "metrics.jsonl";
  }
  std::size_t sent() const { return account_->calls(test::AccountEndpoint::Diagnostics).size(); }

  tarvo::testing::TempDir tmp_;
  auth::CloudAuth login_;
  DiagnosticsSources sources_;
};

}  // namespace tarvo::server::diagnostics::fixture
