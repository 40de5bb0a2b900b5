#pragma once
// The real web API server on loopback over a fresh data home: the data-home store, the account scope
// holder (signed out until a test activates an account), a file manager rooted in its own folder, and a
// recording opener in place of the desktop's, which appends "<verb> <path>" to opener_calls() and fails
// with status 3 for paths holding "noapp".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_binding.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_server_fixture.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;


// The opener program for the whole test program, set before any thread starts, in a folder of its own
// (the tests' folders are emptied between tests).
class RecordingOpenerEnvironment : public ::testing::Environment {
 public:
  static fs::path calls_file() { return folder() / "opener-calls.txt"; }
  void SetUp() override {
    dir_.emplace();
    folder() = dir_->path();
    const fs::path script = folder() / "opener.sh";
    write_file(script, "#!/bin/sh\ncase \"$2\" in *noapp*) exit 3;; esac\nprintf '%s %s\\n' \"$1\" \"$2\" >> '" +
                           calls_file().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    tarvo::testing::set_env_single_threaded("TARVO_OPENER_PROGRAM", script.string());
  }
  void TearDown() override { dir_.reset(); }

 private:
  static fs::path& folder() {
    static fs::path path;
    return path;
  }
  std::optional<tarvo::testing::TempDir> dir_;
};

inline ::testing::Environment* const kRecordingOpener =
    ::testing::AddGlobalTestEnvironment(new RecordingOpenerEnvironment);

class FileRoutesTest : public tarvo::testing::FreshHomeTest {
 protected:
  FileRoutesTest() {
    // The opener's record holds this test's calls only.
    std::error_code ignored;
    fs::remove(RecordingOpenerEnvironment::calls_file(), ignored);
    store_ = storage::file_store::FileStore::open(data_home_).value();
    user_storage_ = std::make_shared<storage::CurrentUserStorage>(data_home_);
    file_manager_ = std::make_shared<storage::FileManager>(manager_root_);
    fs::create_directories(manager_root_);
  }

  TestServerOptions options();
  TestWebServer& server() {
    if (!server_) server_ = std::make_unique<TestWebServer>(options());
    return *server_;
  }

  net::HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    const net::HttpMethod m = method == "GET"      ? net::HttpMethod::get
                              : method == "PUT"    ? net::HttpMethod::put
                              : method == "DELETE" ? net::HttpMethod::del
                                                   : net::HttpMethod::post;
    net::HttpRequest request = net::HttpRequest::make(m, server().url(path));
    if (m == net::HttpMethod::post || m == net::HttpMethod::put) request.json(body);
    for (auto& [k, v] : headers) request.header(k, v);
    return server().send(std::move(request));
  }
  nlohmann::json send_json(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = send(method, path, body);
    return nlohmann::json::parse(answer.text(), nullptr, false);
  }

  // A conversation of the data-home store (or of `store` when given).
  void conversation(const std::string& id, storage::file_store::FileStore* store = nullptr) {
    ASSERT_TRUE((store ? store : store_.get())->ensure_conversation(id, "t"));
  }

  std::string opener_calls() const { return read_file(RecordingOpenerEnvironment::calls_file()); }

  fs::path data_home_ = tarvo_home();
  fs::path manager_root_ = root() / "manager";
  std::shared_ptr<storage::file_store::FileStore> store_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::shared_ptr<storage::FileManager> file_manager_;
  std::unique_ptr<TestWebServer> server_;
};

inline nlohmann::json error_body(const std::string& message) { return nlohmann::json{{"error", message}}; }

}  // namespace tarvo::web_api::test
