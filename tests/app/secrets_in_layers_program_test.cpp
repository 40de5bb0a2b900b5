// The console program on the user's road, signed in on the loopback cloud, holding a primary key of no
// known shape and an MCP server whose environment holds a token beside ordinary settings. A run's model call
// is answered by the loopback gateway with a 400 whose error quotes them.
//
// SecretsMaskedInLayers: each secret inside each encoded layer a real writer makes; no file the program
// wrote (the daily log, gate.log, the stored error's raw text), no entry of the export and no diagnostics
// upload holds any of it.
// OrdinaryValuesNotMasked: the server's ordinary settings (a locale, a plain URL, a folder, an option) quoted
// by the gateway reach the page, the stored error, gate.log and the daily log readable; its token does not.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugin/skill/zip_reader.h"
#include "support/cloud_fixture.h"
#include "support/secret_layers.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test::secrets_in_layers {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kFailedRunLimit = std::chrono::seconds(60);
constexpr const char* kPrimaryKey = "Zp9xQ2vL7mK4wR8tY3nB6cD1";
constexpr const char* kToken = R"(p@ss"w0rd\Zq9/x7Lm)";

struct Env {
  const char* name;
  const char* value;
};
constexpr Env kOrdinary[] = {{"LANG", "en_US.UTF-8"},
                             {"BASE_URL", "http://127.0.0.1:8080"},
                             {"WORKDIR", "/srv/app/data"},
                             {"NODE_OPTIONS", "--max-old-space-size=4096"}};

class Program {
 public:
  Program() {
    cloud_.account().accept_login("alice", "pw");
    tarvo::testing::write_text_file(web_root_.path() / "index.html", "<html></html>");
    auto laid = platform::Command("sh")
                    .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                           (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                    .output();
    EXPECT_TRUE(laid && laid->status.success());
    program_.emplace(home_.path(), data_.path(), std::nullopt,
                     std::vector<std::pair<std::string, std::string>>{
                         {"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                         {"XDG_DATA_HOME", xdg_.path().string()},
                         {"TARVO_WEB_ROOT", web_root_.path().string()}});
    send(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
    send(net::HttpMethod::put, "/settings", json{{"primaryApiKey", kPrimaryKey}});
    json env = {{"FX_TOKEN", kToken}};
    for (const Env& e : kOrdinary) env[e.name] = e.value;
    send(net::HttpMethod::post, "/mcp-servers",
         json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "true"}, {"env_vars", env}});
    conversation_ = send(net::HttpMethod::post, "/conversations").value("id", "");
  }
  ~Program() { (void)program_->interrupt(); }

  json send(net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program_->url("/api/v1" + path));
    if (body) r.json(body->dump());
    auto response = program_->send(std::move(r));
    EXPECT_EQ(response.status(), 200) << path << ": " << response.text().substr(0, 400);
    return json::parse(response.text(), nullptr, false);
  }

  // One run whose model call the gateway answers with a 400 quoting `message`, waited for to its end.
  void fail_run(const std::string& message) {
    tarvo::test::GatewayScript failure;
    failure.streamed_only = true;
    failure.status = 400;
    failure.body = json{{"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
    cloud_.queue_gateway_script(std::move(failure));
    const json posted = send(net::HttpMethod::post, "/conversations/" + conversation_ + "/runs",
                             json{{"content", "hello"}, {"permissionMode", "default"}});
    const std::string run_id = posted.is_object() ? posted.value("runId", "") : "";
    ASSERT_FALSE(run_id.empty()) << posted.dump();
    json record;
    EXPECT_TRUE(tarvo::test::wait_until(
        [&] {
          record = send(net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.is_object() ? record.value("status", "running") : "running";
          return status != "running" && status != "queued";
        },
        kFailedRunLimit))
        << record.dump();
  }

  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const fs::path& root : {home_.path(), data_.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && it->path().extension() != ".zip")
          out.emplace_back(it->path().string(), tarvo::testing::read_text_file(it->path()));
    }
    return out;
  }
  std::string file_text(std::string_view name_start) const {
    std::string all;
    for (const auto& [path, bytes] : files())
      if (fs::path(path).filename().string().starts_with(name_start)) all += bytes;
    return all;
  }

  // The conversation exported: each entry of its archive by name.
  std::map<std::string, std::string> exported() {
    const json answer = send(net::HttpMethod::post, "/conversations/" + conversation_ + "/export");
    const std::string file_name = answer.is_object() ? answer.value("fileName", "") : "";
    EXPECT_FALSE(file_name.empty()) << answer.dump();
    std::map<std::string, std::string> out;
    auto reader = plugin::skill::ZipReader::open(data_.path() / "exports" / "conversations" / file_name);
    EXPECT_TRUE(reader) << file_name;
    if (file_name.empty() || !reader) return out;
    for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
      auto entry = (*reader)->next();
      if (!entry || !(*reader)->open_data()) break;
      std::string bytes;
      char buf[4096];
      for (;;) {
        auto got = (*reader)->read(std::span<char>(buf, sizeof buf));
        if (!got || *got == 0) break;
        bytes.append(buf, *got);
      }
      out[entry->name] = std::move(bytes);
    }
    return out;
  }

  tarvo::test::CloudFixture& cloud() { return cloud_; }
  const std::string& conversation() const { return conversation_; }

 private:
  tarvo::test::CloudFixture cloud_;
  tarvo::testing::TempDir home_, data_, xdg_, web_root_;
  std::optional<WebApiProgram> program_;
  std::string conversation_;
};

TEST(SecretsMaskedInLayers, NoLayerOfAHeldSecretIsStoredExportedOrUploaded) {
  Program p;
  ASSERT_FALSE(p.conversation().empty());
  struct Case {
    std::string what;
    tarvo::testing::SecretSpelling spelling;
  };
  std::vector<Case> cases;
  for (const auto& [kind, value] : {std::pair{"primary key", kPrimaryKey}, {"MCP token", kToken}})
    for (auto& spelling : tarvo::testing::secret_layer_spellings(value))
      cases.push_back({std::string(kind) + ", " + spelling.name, std::move(spelling)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p.fail_run(c.spelling.text);
  }
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return p.file_text("gate.log").find("REDACTED") != std::string::npos && !p.file_text("vostrand.").empty();
  })) << "gate.log or the daily log is missing or holds no mask";
  EXPECT_NE(p.file_text("messages.jsonl").find("\"raw\""), std::string::npos) << "no failed reply kept its raw error";
  const auto entries = p.exported();
  EXPECT_TRUE(entries.contains("raw/gate.log"));
  p.send(net::HttpMethod::post, "/diagnostics/logs");
  const auto uploads = p.cloud().account().calls(tarvo::test::AccountEndpoint::Diagnostics);
  EXPECT_FALSE(uploads.empty()) << "nothing was uploaded";

  auto expect_clean = [&](std::string_view where, std::string_view text) {
    for (const auto& c : cases)
      EXPECT_EQ(tarvo::testing::spelling_left_in(text, c.spelling), "") << where << " holds " << c.what;
  };
  for (const auto& [path, bytes] : p.files()) expect_clean(path, bytes);
  for (const auto& [name, bytes] : entries) expect_clean("the export's " + name, bytes);
  for (const auto& upload : uploads) expect_clean("the diagnostics upload", upload.request.body);
}

TEST(OrdinaryValuesNotMasked, AServersOrdinarySettingsStayReadableWhereItsTokenIsMasked) {
  Program p;
  ASSERT_FALSE(p.conversation().empty());
  const std::string error = std::string("could not read /srv/app/data/input.csv (LANG en_US.UTF-8) from ") +
                            "http://127.0.0.1:8080/api with --max-old-space-size=4096 and token " + kToken;
  p.fail_run(error);
  const json messages = p.send(net::HttpMethod::get, "/conversations/" + p.conversation() + "/messages");
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return p.file_text("gate.log").find("127.0.0.1:8080") != std::string::npos && !p.file_text("vostrand.").empty();
  })) << "gate.log or the daily log is missing";
  const std::map<std::string, std::string> where = {{"the page's messages", messages.dump()},
                                                    {"the stored error", p.file_text("messages.jsonl")},
                                                    {"gate.log", p.file_text("gate.log")}};
  for (const auto& [place, text] : where) {
    SCOPED_TRACE(place);
    for (const char* readable : {"/srv/app/data/input.csv", "LANG en_US.UTF-8", "http://127.0.0.1:8080/api",
                                 "--max-old-space-size=4096"})
      EXPECT_NE(text.find(readable), std::string::npos) << readable << " is not readable in: " << text.substr(0, 2000);
    EXPECT_EQ(text.find("Zq9/x7Lm"), std::string::npos) << "the token stands in: " << text.substr(0, 2000);
  }
  const std::string daily = p.file_text("vostrand.");
  for (const Env& e : kOrdinary)
    EXPECT_EQ(daily.find(std::string(e.name) + " REDACTED"), std::string::npos) << e.name;
  EXPECT_EQ(daily.find("Zq9/x7Lm"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api::test::secrets_in_layers
