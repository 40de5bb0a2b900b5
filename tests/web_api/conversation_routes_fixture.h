/*
 * Gives a test both ends of one running server: requests over HTTP from outside, and the state
 * behind them for a direct look at storage. SetUp starts the server, and its bootstrap fills
 * api_slot_, which api(), store(), root() and conv_dir() read and which must therefore be filled
 * before they are used. The store is asked for anew on each call, so paths follow a sign_in() or
 * sign_out() made in between.
 */
#pragma once
// The web API server over a temporary TARVO_HOME with the real route table: signed out, the conversation
// store is the data-home store; sign_in() activates a user scope through the storage layer.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "home_state_fixture.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_server_fixture.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using nlohmann::json;


class ConversationServerTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override {
    // The server goes first, so that it is gone before the fixture gives up its own reference to
    // the state.
    server_.reset();
    api_slot_->reset();
  }

  WebApiState& api() { return **api_slot_; }
  std::shared_ptr<storage::file_store::FileStore> store() { return core(api()).store_resolver->file_store(); }
  fs::path root() { return store()->root(); }
  fs::path conv_dir(const std::string& id) { return root() / "conversations" / id; }

  void sign_in(std::int64_t tenant = 7, std::int64_t user = 9) {
    auto activated = core(api()).user_storage->activate(tenant, user);
    ASSERT_TRUE(activated) << activated.error().full_text();
  }
  void sign_out() { core(api()).user_storage->deactivate(); }

  net::HttpResponse call(net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = net::HttpRequest::make(method, server_->url("/api/v1" + path));
    if (body) r.json(*body);
    for (auto& [k, v] : headers) r.header(k, v);
    return server_->send(std::move(r));
  }
  json get_json(const std::string& path) {
    auto r = call(net::HttpMethod::get, path);
    EXPECT_EQ(r.status(), 200) << path << " " << r.text();
    // A body that is not JSON throws here and fails the test; the check above has by then printed
    // the path and the text.
    return json::parse(r.text());
  }
  std::string create() {
    auto r = call(net::HttpMethod::post, "/conversations");
    EXPECT_EQ(r.status(), 200) << r.text();
    return json::parse(r.text()).at("id").get<std::string>();
  }
  // Status and body of a request sent exactly as written (percent escapes kept in the path).
  std::pair<int, std::string> raw(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    std::string request =
        method + " /api/v1" + path + " HTTP/1.1\r\nHost: " + server_->host() + "\r\nConnection: close\r\n";
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string answer = server_->raw(request);
    auto split = answer.find("\r\n\r\n");
    // Skips the four bytes that end the headers; an answer without them yields an empty body.
    return {raw_status(answer), split == std::string::npos ? "" : answer.substr(split + 4)};
  }

  // The outer pointer exists from the start, so the hook can hold it before there is a state; the
  // inner one stays null until the bootstrap succeeds.
  std::shared_ptr<std::shared_ptr<WebApiState>> api_slot_ = std::make_shared<std::shared_ptr<WebApiState>>();
  std::unique_ptr<TestWebServer> server_;
};

}  // namespace tarvo::web_api::test
