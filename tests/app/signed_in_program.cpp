/*
 * Drives the console program over its HTTP API against a loopback cloud, then reads back what it
 * left on disk and in its exports. The constructor does the whole setup in order (cloud, runtimes,
 * program, login, settings, conversation), and later calls work on the conversation it made.
 * Failed runs are scripted at the cloud's gateway first and then started through the API. The
 * readers walk the disk afresh on each call, so they show what has been written by then. Failed
 * steps are recorded as test failures, and the code mostly goes on with empty values.
 */
#include "app/signed_in_program.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "plugin/skill/zip_reader.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
// A failed model call ends its run well within this, even on a loaded machine.
constexpr auto kFailedRunLimit = std::chrono::seconds(60);
}  // namespace

// The login must be accepted by the cloud and the runtime tree laid out before the program starts,
// and the session must exist before settings, servers and the conversation are posted.
SignedInProgram::SignedInProgram(Options options) {
  cloud_.account().accept_login("alice", "pw");
  tarvo::testing::write_text_file(web_root_.path() / "index.html", "<html></html>");
  // Chat runs start only with the managed runtimes in place.
  auto laid = platform::Command("sh")
                  .args({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         (xdg_.path() / "vostrand-runtimes").string(), "1.0.0"})
                  .output();
  // EXPECT rather than ASSERT, because googletest's fatal checks cannot be used in a constructor;
  // a test checks conversation() itself before going on.
  EXPECT_TRUE(laid && laid->status.success());
  std::vector<std::pair<std::string, std::string>> env = {{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                          {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                                                          {"XDG_DATA_HOME", xdg_.path().string()},
                                                          {"TARVO_WEB_ROOT", web_root_.path().string()}};
  env.insert(env.end(), options.env.begin(), options.env.end());
  // The program is an optional member so that it can start here, once its environment can name the
  // cloud's address and the folders.
  program_.emplace(home_.path(), data_.path(), std::nullopt, std::move(env));
  send(net::HttpMethod::post, "/account/session", json{{"username", "alice"}, {"password", "pw"}});
  if (!options.primary_key.empty())
    send(net::HttpMethod::put, "/settings", json{{"primaryApiKey", options.primary_key}});
  // A default json is null and adds no server; an empty object is not null and would still add
  // one.
  if (!options.mcp_env.is_null())
    send(net::HttpMethod::post, "/mcp-servers",
         json{{"name", "fx"}, {"transport_type", "stdio"}, {"endpoint", "true"}, {"env_vars", options.mcp_env}});
  // value() throws on anything but an object, so a body that did not parse must be caught by
  // is_object() first.
  const json made = send(net::HttpMethod::post, "/conversations");
  conversation_ = made.is_object() ? made.value("id", "") : "";
  EXPECT_FALSE(conversation_.empty()) << made.dump();
}

// Runs before any member is destroyed, so the program stops while its cloud and folders still
// exist.
SignedInProgram::~SignedInProgram() { EXPECT_TRUE(program_->interrupt()); }

// `path` is taken below /api/v1. The status is left unchecked, so a test can look at a refusal.
net::HttpResponse SignedInProgram::answer(net::HttpMethod method, const std::string& path, std::optional<json> body) {
  auto r = net::HttpRequest::make(method, program_->url("/api/v1" + path));
  if (body) r.json(body->dump());
  return program_->send(std::move(r));
}

json SignedInProgram::send(net::HttpMethod method, const std::string& path, std::optional<json> body) {
  auto response = answer(method, path, std::move(body));
  EXPECT_EQ(response.status(), 200) << path << ": " << response.text().substr(0, 400);
  // With exceptions off, a body that is not JSON gives a discarded value, for which is_object() is
  // false.
  return json::parse(response.text(), nullptr, false);
}

// The script is queued before the run is posted; otherwise the model call could reach the gateway
// before its answer is there.
SignedInProgram::FailedRun SignedInProgram::fail_run(const std::string& message) {
  tarvo::test::GatewayScript failure;
  failure.streamed_only = true;
  failure.status = 400;
  // dump() escapes the message for JSON, so a quote in it travels as \" and is restored by whoever
  // parses the body.
  failure.body = json{{"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
  cloud_.queue_gateway_script(std::move(failure));
  const json posted = send(net::HttpMethod::post, "/conversations/" + conversation_ + "/runs",
                           json{{"content", "hello"}, {"permissionMode", "default"}});
  FailedRun run;
  run.id = posted.is_object() ? posted.value("runId", "") : "";
  EXPECT_FALSE(run.id.empty()) << posted.dump();
  // Without an id the poll below would ask for "/runs/" until the limit.
  if (run.id.empty()) return run;
  EXPECT_TRUE(tarvo::test::wait_until(
      [&] {
        run.record = send(net::HttpMethod::get, "/runs/" + run.id);
        // An answer without a status counts as still running, so a malformed record keeps the poll
        // going instead of ending it.
        const std::string status = run.record.is_object() ? run.record.value("status", "running") : "running";
        return status != "running" && status != "queued";
      },
      kFailedRunLimit))
      << run.record.dump();
  EXPECT_NE(run.record.value("status", ""), "succeeded") << run.record.dump();
  return run;
}

void SignedInProgram::report_failure(const std::string& message) {
  send(net::HttpMethod::post, "/diagnostics/events",
       json{{"diagnostic",
             {{"event", "chat.run.failed"}, {"level", "error"}, {"conversationId", conversation_}, {"error", message}}}});
}

std::vector<std::pair<std::string, std::string>> SignedInProgram::files() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& root : {home_.path(), data_.path()}) {
    std::error_code ec;
    // The error_code forms do not throw: a missing root yields no files, and an error on the way
    // ends the walk of that root alone.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() != ".zip")
        out.emplace_back(it->path().string(), tarvo::testing::read_text_file(it->path()));
  }
  return out;
}

std::string SignedInProgram::file_text(std::string_view name_start) const {
  std::string all;
  // Matches by prefix, so "vostrand." gathers the logs of several dates, and "gate.log" would also
  // take a "gate.log.1".
  for (const auto& [path, bytes] : files())
    if (fs::path(path).filename().string().starts_with(name_start)) all += bytes;
  return all;
}

std::map<std::string, std::string> SignedInProgram::exported() {
  const json answer = send(net::HttpMethod::post, "/conversations/" + conversation_ + "/export");
  const std::string file_name = answer.is_object() ? answer.value("fileName", "") : "";
  EXPECT_FALSE(file_name.empty()) << answer.dump();
  if (file_name.empty()) return {};
  // The answer names just the file; the archive itself is read from the data home on disk.
  return zip_entries(data_.path() / "exports" / "conversations" / file_name);
}

std::map<std::string, std::string> zip_entries(const fs::path& zip) {
  std::map<std::string, std::string> out;
  auto reader = plugin::skill::ZipReader::open(zip);
  EXPECT_TRUE(reader) << zip;
  if (!reader) return out;
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i) {
    auto entry = (*reader)->next();
    // Entries are read in sequence: next() moves to an entry and open_data() opens its bytes.
    // After a failure the position is unknown, so the loop stops.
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
    // A name that occurs twice keeps the bytes of its later entry.
    out[entry->name] = std::move(bytes);
  }
  return out;
}

}  // namespace tarvo::web_api::test
