// The secrets the console program holds, on the user's road: signed in on the loopback cloud (a session
// key), an API key saved in the settings, an MCP server whose environment carries a token, a pairing token
// for remote access. Each secret, in each spelling a text can carry it, is the error the
// scripted gateway answers a run's model call with, and the error the page reports. Then the conversation is
// exported and the diagnostics uploaded. No file below the home or the data home, no entry of the export and
// no body the cloud received holds any spelling of any secret, while the stores the failures reach (the
// message's stored error, gate.log, metrics.jsonl, the daily log) hold their masks.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugin/skill/zip_reader.h"
#include "support/cloud_fixture.h"
#include "support/secret_spellings.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test::held_secrets {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kFailedRunLimit = std::chrono::seconds(60);
constexpr const char* kApiKey = "Zp9xQ2vL7mK4wR8tY3nB6cD1";
constexpr const char* kMcpValue = R"(p@ss"w0rd\Zq9/x7Lm)";
constexpr const char* kPairingToken = "PairTok!8d7e6f5a4b3c2d1e0f9a";

std::map<std::string, std::string> export_archive_entries(const fs::path& zip) {
  std::map<std::string, std::string> out;
  auto reader = plugin::skill::ZipReader::open(zip);
  EXPECT_TRUE(reader) << zip;
  if (!reader) return out;
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
    auto entry = (*reader)->next();
    if (!entry || !(*reader)->open_data()) {
      ADD_FAILURE() << "unreadable entry " << i << " of " << zip;
      break;
    }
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

struct HeldSecret {
  std::string kind;
  std::string value;
};

TEST(SecretsMaskedByValue, NoSpellingOfAHeldSecretIsStoredOrUploaded) {
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, xdg, web_root;
  tarvo::testing::write_text_file(web_root.path() / "index.html", "<html></html>");
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         (xdg.path() / "vostrand-runtimes").string(), "1.0.0"})
                  .output();
  ASSERT_TRUE(laid && laid->status.success());
  tarvo::web_api::test::WebApiProgram program(home.path(), data.path(), std::nullopt,
                        {{"TARVO_CLOUD_TENANT_URL", cloud.base_url()},
                         {"TARVO_CLOUD_OPS_URL", cloud.base_url()},
                         {"XDG_DATA_HOME", xdg.path().string()},
                         {"TARVO_WEB_ROOT", web_root.path().string()},
                         {"TARVO_REMOTE_ACCESS_ENABLED", "1"},
                         {"TARVO_REMOTE_PUBLIC_ORIGIN", "https://remote.example.com"},
                         {"TARVO_REMOTE_PAIRING_TOKEN", kPairingToken},
                         {"TARVO_REMOTE_REQUIRE_ACCESS", "0"}});
  auto send = [&](net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program.url("/api/v1" + path));
    if (body) r.json(body->dump());
    auto response = program.send(std::move(r));
    EXPECT_EQ(response.status(), 200) << path << ": " << response.text();
    return json::parse(response.text(), nullptr, false);
  };
  send(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
  send(net::HttpMethod::put, "/settings", json{{"primaryApiKey", kApiKey}});
  send(net::HttpMethod::post, "/mcp-servers",
       json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "true"}, {"env_vars", {{"FX_TOKEN", kMcpValue}}}});
  const std::string id = send(net::HttpMethod::post, "/conversations").value("id", "");
  ASSERT_FALSE(id.empty());

  // One failed run: `message` is the gateway's error text, reported by the page as well.
  auto fail_run = [&](const std::string& message) {
    tarvo::test::GatewayScript failure;
    failure.streamed_only = true;
    failure.status = 400;
    failure.body = json{{"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
    cloud.queue_gateway_script(std::move(failure));
    const json posted = send(net::HttpMethod::post, "/conversations/" + id + "/runs",
                             json{{"content", "hello"}, {"permissionMode", "default"}});
    const std::string run_id = posted.is_object() ? posted.value("runId", "") : "";
    ASSERT_FALSE(run_id.empty()) << posted.dump();
    json record;
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          record = send(net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.is_object() ? record.value("status", "running") : "running";
          return status != "running" && status != "queued";
        },
        kFailedRunLimit));
    EXPECT_NE(record.value("status", ""), "succeeded") << record.dump();
    send(net::HttpMethod::post, "/diagnostics/events",
         json{{"diagnostic",
               {{"event", "chat.run.failed"}, {"level", "error"}, {"conversationId", id}, {"error", message}}}});
  };
  // The first model call asks the cloud for the session key the later ones carry.
  fail_run("warming up");
  const auto session_keys = cloud.account().issued_session_keys();
  ASSERT_FALSE(session_keys.empty());
  // The fixture's access and refresh tokens ("rt-f1") are too short to be told from a word, so the session
  // key stands for the login's credentials here; the logging tests hold the tokens' own shapes.
  const std::vector<HeldSecret> held = {{"API key", kApiKey},
                                        {"MCP environment value", kMcpValue},
                                        {"pairing token", kPairingToken},
                                        {"session key", session_keys.back()}};

  struct Case {
    std::string what;
    tarvo::testing::SecretSpelling spelling;
  };
  std::vector<Case> cases;
  for (const auto& secret : held)
    for (auto& spelling : tarvo::testing::secret_spellings(secret.value))
      cases.push_back({secret.kind + ", " + spelling.name, std::move(spelling)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail_run(c.spelling.text);
  }

  const json exported = send(net::HttpMethod::post, "/conversations/" + id + "/export");
  const std::string file_name = exported.is_object() ? exported.value("fileName", "") : "";
  ASSERT_FALSE(file_name.empty()) << exported.dump();
  const fs::path zip = data.path() / "exports" / "conversations" / file_name;
  ASSERT_TRUE(fs::is_regular_file(zip)) << zip;

  const fs::path logs = data.path() / "logs";
  auto text_of = [](const fs::path& file) { return tarvo::testing::read_text_file(file); };
  auto daily_logs = [&] {
    std::string all;
    for (const fs::path& root : {home.path(), data.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().starts_with("vostrand."))
          all += text_of(it->path());
    }
    return all;
  };
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return text_of(logs / "gate.log").find("REDACTED") != std::string::npos &&
           text_of(logs / "metrics.jsonl").find("REDACTED") != std::string::npos && !daily_logs().empty();
  })) << "gate.log, metrics.jsonl or the daily log is missing or holds no mask";

  // The diagnostics upload, as the user asks for it: every body the cloud received.
  send(net::HttpMethod::post, "/diagnostics/logs");
  const auto uploads = cloud.account().calls(tarvo::test::AccountEndpoint::Diagnostics);
  EXPECT_FALSE(uploads.empty()) << "nothing was uploaded";

  std::string messages;
  for (const auto& entry : fs::recursive_directory_iterator(data.path()))
    if (entry.is_regular_file() && entry.path().filename() == "messages.jsonl") messages += text_of(entry.path());
  EXPECT_NE(messages.find("\"raw\""), std::string::npos) << "no failed reply kept its error's detail";

  auto expect_clean = [&](std::string_view where, std::string_view text) {
    for (const auto& c : cases) {
      const std::string left = tarvo::testing::spelling_left_in(text, c.spelling);
      EXPECT_EQ(left, "") << where << " holds " << c.what;
    }
  };
  std::size_t files = 0;
  for (const fs::path& root : {home.path(), data.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".zip") continue;
      ++files;
      expect_clean(entry.path().string(), text_of(entry.path()));
    }
  }
  EXPECT_GT(files, 0u);
  const auto entries = export_archive_entries(zip);
  EXPECT_TRUE(entries.contains("raw/gate.log"));
  for (const auto& [name, bytes] : entries) expect_clean("the export's " + name, bytes);
  for (const auto& upload : uploads) expect_clean("the diagnostics upload", upload.request.body);
  ASSERT_TRUE(program.interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test::held_secrets
