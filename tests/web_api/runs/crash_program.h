#pragma once
// The console program against the loopback cloud program, both real child processes, for tests that kill
// the server at a random moment and start it again on the same data: the cloud program keeps running (and
// keeps its scripted answers and recorded bodies) across the server's restarts.
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "storage/file_store/jsonl.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {

// tarvo_test_cloud on a port of its own; its base URL is the first line it prints.
class LoopbackCloudProgram {
 public:
  LoopbackCloudProgram() {
    auto child = platform::Command(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud")
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::pipe)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    if (!child) throw std::runtime_error(child.error().full_text());
    child_.emplace(std::move(*child));
    platform::PipeReader* out = child_->stdout_pipe();
    pollfd ready{static_cast<int>(out->native_handle().value), POLLIN, 0};
    if (::poll(&ready, 1, 30'000) <= 0) throw std::runtime_error("tarvo_test_cloud printed no base URL within 30 s");
    auto line = out->read_line();
    if (!line || !*line) throw std::runtime_error("tarvo_test_cloud ended before printing its base URL");
    base_url_ = **line;
  }
  ~LoopbackCloudProgram() {
    if (child_) (void)child_->kill_tree();
  }

  const std::string& base_url() const { return base_url_; }

  // POST /__control/<what>.
  void control(const std::string& what, const nlohmann::json& body) {
    auto request = net::HttpRequest::post(base_url_ + "/__control/" + what);
    request.json(body.dump());
    auto r = client_.send(std::move(request));
    if (!r || r->status() != 200) throw std::runtime_error("cloud control " + what + " failed");
  }
  // The next streamed answer: `deltas` text pieces, `interval` apart, then the end of the answer.
  void queue_slow_answer(int deltas, std::chrono::milliseconds interval) {
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < deltas; ++i) events.push_back({{"event", "content.delta"}, {"data", {{"delta", "slow "}}}});
    events.push_back({{"event", "response.completed"},
                      {"data", {{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}}});
    control("gateway", {{"events", events}, {"firstEventDelayMs", interval.count()},
                        {"eventIntervalMs", interval.count()}});
  }
  // The bodies of the gateway requests so far.
  nlohmann::json gateway_bodies() {
    auto r = client_.send(net::HttpRequest::get(base_url_ + "/__control/gateway-bodies"));
    if (!r || r->status() != 200) throw std::runtime_error("cloud gateway bodies unreadable");
    return nlohmann::json::parse(r->text());
  }

 private:
  static net::HttpClient make_client() {
    net::HttpClientOptions o;
    o.proxy = net::ProxyConfig::none();
    o.timeout = std::chrono::seconds(60);  // bounds only a hang
    o.reuse_connections = false;
    return net::HttpClient(o);
  }
  std::optional<platform::Child> child_;
  std::string base_url_;
  net::HttpClient client_ = make_client();
};

// One data home for the server's lives: started, killed and started again on the same folders, signed in
// on the loopback cloud, with a ready managed-runtime tree.
class ServerLives {
 public:
  explicit ServerLives(LoopbackCloudProgram& cloud) : cloud_(cloud) {
    const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                (xdg() / "vostrand-runtimes").string() + "' t1 >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("managed-runtime tree not laid");
  }

  WebApiProgram& start() {
    program_.reset();
    std::vector<std::pair<std::string, std::string>> env{{"TARVO_CLOUD_TENANT_URL", cloud_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", cloud_.base_url()},
                                                         {"XDG_DATA_HOME", xdg().string()}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // One stderr file for every life, beside the home: a failure keeps what each life wrote.
    program_ = std::make_unique<WebApiProgram>(home(), data(), std::nullopt, std::move(env),
                                               output_.path() / "stderr.log");
    return *program_;
  }
  // More variables for every life of the server (a platform's base address).
  std::vector<std::pair<std::string, std::string>> extra_env;
  void kill() {
    if (program_) program_->kill_now();
    program_.reset();
  }
  WebApiProgram& program() { return *program_; }

  net::HttpResponse call(net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    auto r = net::HttpRequest::make(method, program_->url("/api/v1" + path));
    if (body) r.json(*body);
    return program_->send(std::move(r));
  }
  void sign_in() {
    auto r = call(net::HttpMethod::post, "/account/session", R"({"username":"alice","password":"pw"})");
    if (r.status() != 200) throw std::runtime_error("sign-in refused: " + r.text());
  }
  std::string new_conversation() {
    auto r = call(net::HttpMethod::post, "/conversations", "{}");
    if (r.status() != 200) throw std::runtime_error("conversation not created: " + r.text());
    return nlohmann::json::parse(r.text()).at("id").get<std::string>();
  }
  // POST .../runs with `content`; the answer's JSON (its status in `status`).
  nlohmann::json post_run(const std::string& conversation_id, const std::string& content, int& status) {
    auto r = call(net::HttpMethod::post, "/conversations/" + conversation_id + "/runs",
                  nlohmann::json{{"content", content}}.dump());
    status = r.status();
    return nlohmann::json::parse(r.text(), nullptr, false);
  }
  bool idle() {
    auto r = call(net::HttpMethod::get, "/runs/active");
    return r.status() == 200 && nlohmann::json::parse(r.text(), nullptr, false) == nlohmann::json::array();
  }

  // The signed-in account's conversations folder ("alice" is tenant 2001, user 1001 on the loopback cloud).
  std::optional<fs::path> conversations_dir() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "conversations" && it->path().parent_path().filename() == "t_2001__u_1001")
        return it->path();
    }
    return std::nullopt;
  }

  const fs::path& home() const { return home_.path(); }
  const fs::path& data() const { return data_.path(); }
  // What every life wrote to stderr, appended in turn.
  fs::path stderr_path() const { return output_.path() / "stderr.log"; }
  const fs::path& xdg() const { return xdg_.path(); }

 private:
  LoopbackCloudProgram& cloud_;
  tarvo::testing::TempDir home_, data_, xdg_, output_;
  std::unique_ptr<WebApiProgram> program_;
};

// The stored user messages of a conversation folder, as their content's JSON text, and the items of its
// pending.json.
inline std::vector<std::string> stored_user_texts(const fs::path& conversation_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path file = conversation_dir / "messages.jsonl";
  if (!fs::is_regular_file(file, ec)) return out;
  (void)storage::file_store::for_each_marked_line(file, [&](std::string_view line) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("role", "") == "user") out.push_back(record["content"].dump());
  });
  return out;
}
inline std::vector<nlohmann::json> pending_file_items(const fs::path& conversation_dir) {
  auto text = tarvo::testing::read_text_file(conversation_dir / "pending.json");
  if (text.empty()) return {};
  auto file = nlohmann::json::parse(text, nullptr, false);
  if (!file.is_object() || !file.contains("items")) return {};
  return file["items"].get<std::vector<nlohmann::json>>();
}

// The items of every conversation's pending.json under `conversations` (none while it cannot be listed).
inline std::vector<nlohmann::json> all_pending_file_items(const fs::path& conversations) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(conversations, ec))
    for (auto& item : pending_file_items(entry.path())) out.push_back(std::move(item));
  return out;
}

}  // namespace tarvo::web_api::test
