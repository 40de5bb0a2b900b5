// The escaped spellings of the secret corpus on the user's road: the console program signed in on the loopback
// cloud, each spelling in the error the scripted gateway answers a run's model call with, then the
// conversation exported. Every file the program wrote below its data home, and every entry of the export,
// is read back: none holds a secret, and the stores the failure reaches (the message's stored error, gate.log,
// metrics.jsonl, the daily log; the export's gate.log, log and recent-warn-error.jsonl) are there.
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugin/skill/zip_reader.h"
#include "support/cloud_fixture.h"
#include "support/secret_corpus.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kFailedRunLimit = std::chrono::seconds(60);

// The corpus's spellings behind a percent, \u or \x escape (and the markers in other spellings after them):
// its last block, from the first of them on.
std::span<const tarvo::testing::SecretForm> escaped_corpus_forms() {
  const std::span<const tarvo::testing::SecretForm> all(tarvo::testing::kSecretCorpus);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (std::string_view(all[i].text).starts_with("%22sk-")) return all.subspan(i);
  return {};
}

// Where the secret stands in a text as it is or as JSON writes it (a quote or backslash in it escaped): the
// text around it, to tell which spelling got through; empty when it stands nowhere.
std::string holds_corpus_secret(std::string_view text, std::string_view secret) {
  std::size_t at = text.find(secret);
  if (at == std::string_view::npos) {
    const std::string written = json(std::string(secret)).dump();
    at = text.find(std::string_view(written).substr(1, written.size() - 2));
  }
  if (at == std::string_view::npos) return {};
  const std::size_t from = at > 80 ? at - 80 : 0;
  return std::string(text.substr(from, 160));
}

// Every entry of a zip archive, by name.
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

TEST(RedactAfterEscapes, NoEscapedSecretIsReadBackFromAnyStoreAfterAFailedCallAndAnExport) {
  const auto forms = escaped_corpus_forms();
  ASSERT_FALSE(forms.empty());
  tarvo::test::CloudFixture cloud;
  cloud.account().accept_login("alice", "pw");
  tarvo::testing::TempDir home, data, xdg;
  // Chat runs start only with the managed runtimes in place.
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         (xdg.path() / "vostrand-runtimes").string(), "1.0.0"})
                  .output();
  ASSERT_TRUE(laid && laid->status.success());
  WebApiProgram program(home.path(), data.path(), std::nullopt,
                        {{"TARVO_CLOUD_TENANT_URL", cloud.base_url()},
                         {"TARVO_CLOUD_OPS_URL", cloud.base_url()},
                         {"XDG_DATA_HOME", xdg.path().string()}});
  auto answer = [&](net::HttpMethod method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program.url("/api/v1" + path));
    if (body) r.json(body->dump());
    auto response = program.send(std::move(r));
    EXPECT_EQ(response.status(), 200) << path << ": " << response.text();
    return json::parse(response.text(), nullptr, false);
  };
  answer(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
  const std::string id = answer(net::HttpMethod::post, "/conversations").value("id", "");
  ASSERT_FALSE(id.empty());

  for (const auto& form : forms) {
    SCOPED_TRACE(form.text);
    tarvo::test::GatewayScript failure;
    failure.streamed_only = true;
    failure.status = 400;
    failure.body = json{{"error", {{"type", "invalid_request_error"}, {"message", form.text}}}}.dump();
    cloud.queue_gateway_script(std::move(failure));
    const json posted = answer(net::HttpMethod::post, "/conversations/" + id + "/runs",
                               json{{"content", "hello"}, {"permissionMode", "default"}});
    const std::string run_id = posted.is_object() ? posted.value("runId", "") : "";
    ASSERT_FALSE(run_id.empty()) << posted.dump();
    json record;
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          record = answer(net::HttpMethod::get, "/runs/" + run_id);
          const std::string status = record.is_object() ? record.value("status", "running") : "running";
          return status != "running" && status != "queued";
        },
        kFailedRunLimit));
    EXPECT_NE(record.value("status", ""), "succeeded") << record.dump();
    // As the page reports the failure it was shown: an error of the conversation in the telemetry file.
    answer(net::HttpMethod::post, "/diagnostics/events",
           json{{"diagnostic", {{"event", "chat.run.failed"},
                                {"level", "error"},
                                {"conversationId", id},
                                {"error", form.text}}}});
  }

  const json exported = answer(net::HttpMethod::post, "/conversations/" + id + "/export");
  const std::string file_name = exported.is_object() ? exported.value("fileName", "") : "";
  ASSERT_FALSE(file_name.empty()) << exported.dump();
  const fs::path zip = data.path() / "exports" / "conversations" / file_name;
  ASSERT_TRUE(fs::is_regular_file(zip)) << zip;

  // The stores the failures reach. The logs are written behind the requests: wait for each to show a mask.
  const fs::path logs = data.path() / "logs";
  auto text_of = [](const fs::path& file) { return tarvo::testing::read_text_file(file); };
  // The daily log ("vostrand.<date>"), wherever the program keeps its logs.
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
           fs::exists(logs / "metrics.jsonl") && !daily_logs().empty();
  })) << "gate.log, metrics.jsonl or the daily log is missing or holds no mask; in logs: " << [&] {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) names += entry.path().filename().string() + " ";
    return names;
  }();
  EXPECT_NE(daily_logs().find("REDACTED"), std::string::npos) << "the daily log holds no masked failure";
  EXPECT_NE(text_of(logs / "metrics.jsonl").find("REDACTED"), std::string::npos)
      << "the telemetry file holds no masked failure";

  std::string messages;
  for (const auto& entry : fs::recursive_directory_iterator(data.path()))
    if (entry.is_regular_file() && entry.path().filename() == "messages.jsonl") messages += text_of(entry.path());
  EXPECT_NE(messages.find("\"raw\""), std::string::npos) << "no failed reply kept its error's detail";
  EXPECT_NE(messages.find("REDACTED"), std::string::npos) << "no failed reply kept its masked error";

  // Every file below the home and the data home (the export's archive read entry by entry below).
  std::size_t files = 0;
  for (const fs::path& root : {home.path(), data.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".zip") continue;
      ++files;
      const std::string text = text_of(entry.path());
      for (const auto& form : forms)
        EXPECT_EQ(holds_corpus_secret(text, form.secret), "")
            << entry.path() << " holds the secret of " << form.text;
    }
  }
  EXPECT_GT(files, 0u);

  const auto entries = export_archive_entries(zip);
  for (const char* name : {"raw/gate.log", "raw/recent-warn-error.jsonl"})
    EXPECT_TRUE(entries.contains(name)) << name << " missing from the export";
  bool has_log = false;
  for (const auto& [name, bytes] : entries) {
    has_log = has_log || (name.ends_with(".log") && name != "raw/gate.log" && !bytes.empty());
    for (const auto& form : forms)
      EXPECT_EQ(holds_corpus_secret(bytes, form.secret), "") << name << " in the export holds the secret of " << form.text;
  }
  EXPECT_TRUE(has_log) << "the export holds no log";
  EXPECT_NE(entries.count("raw/recent-warn-error.jsonl") ? entries.at("raw/recent-warn-error.jsonl").find("REDACTED")
                                                         : std::string::npos,
            std::string::npos)
      << "the export's warnings and errors hold none of the failures: " << [&] {
           std::string names;
           for (const auto& [name, bytes] : entries) names += name + " (" + std::to_string(bytes.size()) + ") ";
           return names;
         }();
  ASSERT_TRUE(program.interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
