#pragma once
// The console program on the user's road, for the tests that follow a held secret through every store: signed
// in as alice on the loopback cloud, the managed runtimes laid out, optionally a primary key and an MCP
// server's environment saved, one conversation. A run's model call is answered by the cloud's gateway as the
// test scripts it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {

class SignedInProgram {
 public:
  struct Options {
    std::string primary_key;                                // saved in the settings when not empty
    nlohmann::json mcp_env;                                 // an MCP server "fx" with this environment when set
    std::vector<std::pair<std::string, std::string>> env;   // beside the cloud's addresses and the folders
  };
  explicit SignedInProgram(Options options);
  ~SignedInProgram();

  net::HttpResponse answer(net::HttpMethod method, const std::string& path,
                           std::optional<nlohmann::json> body = std::nullopt);
  // The same, expecting a 200; its body as JSON (discarded when it is none).
  nlohmann::json send(net::HttpMethod method, const std::string& path,
                      std::optional<nlohmann::json> body = std::nullopt);

  struct FailedRun {
    std::string id;
    nlohmann::json record;  // the run's record once it has ended
  };
  // One run whose model call the gateway answers with a 400 quoting `message`, waited for to its end.
  FailedRun fail_run(const std::string& message);
  // The failure as the page reports what it was shown: an error event of the conversation.
  void report_failure(const std::string& message);

  // Every file below the home and the data home but the export archives: its path and its bytes.
  std::vector<std::pair<std::string, std::string>> files() const;
  // The bytes of every such file whose name starts with `name_start`, one after another.
  std::string file_text(std::string_view name_start) const;
  // The conversation exported: each entry of its archive by name.
  std::map<std::string, std::string> exported();

  tarvo::test::CloudFixture& cloud() { return cloud_; }
  WebApiProgram& program() { return *program_; }
  const std::string& conversation() const { return conversation_; }
  const std::filesystem::path& data() const { return data_.path(); }

 private:
  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_, data_, xdg_, web_root_;
  std::optional<WebApiProgram> program_;
  std::string conversation_;
};

// Every entry of a zip archive, by name; an unreadable entry fails the test.
std::map<std::string, std::string> zip_entries(const std::filesystem::path& zip);

}  // namespace tarvo::web_api::test
