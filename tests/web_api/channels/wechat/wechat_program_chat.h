#pragma once
// One WeChat user's chat with the real server program, through the loopback iLink service acting as the
// platform's own long poll: the bot logged in by QR code through the Channels routes, messages posted into
// the service's log, the texts the bot sent that user read back.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/im/ilink_fixture.h"
#include "support/wait.h"
#include "web_api/runs/crash_program.h"

namespace tarvo::web_api::test {

class WechatProgramChat {
 public:
  static constexpr const char* kUser = "wx-user-1";
  static constexpr const char* kBot = "wx-bot-1";

  WechatProgramChat() { ilink_.serve_long_poll(); }

  // What the program needs to reach the service.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TARVO_WECHAT_ILINK_BASE_URL", ilink_.base_url()}};
  }

  // The QR login as the Channels page runs it: the code fetched, scanned and confirmed; the channel starts
  // polling. Run again, it saves the same bot's token anew.
  void log_in(ServerLives& lives) {
    const std::size_t polls = ilink_.requests_to("/ilink/bot/getupdates").size();
    auto started = lives.call(net::HttpMethod::post, "/channels/wechat/registration");
    ASSERT_EQ(started.status(), 200) << started.text();
    const std::string code = nlohmann::json::parse(started.text()).at("deviceCode");
    ilink_.push_qr_status(nlohmann::json{
        {"status", "confirmed"},
        {"bot_token", "wx-token"},
        {"ilink_bot_id", kBot},
        {"ilink_user_id", "wx-owner"},
        {"baseurl",
         ilink_.base_url()}}.dump());
    auto polled = lives.call(net::HttpMethod::post, "/channels/wechat/registration/" + code + "/poll");
    ASSERT_EQ(polled.status(), 200) << polled.text();
    ASSERT_EQ(nlohmann::json::parse(polled.text()).value("state", ""), "success") << polled.text();
    ASSERT_TRUE(ilink_.wait_for("/ilink/bot/getupdates", polls + 1)) << "the channel never polled";
  }
  void set_enabled(ServerLives& lives, bool enabled) {
    auto r = lives.call(net::HttpMethod::patch, "/channels/wechat/enabled",
                        nlohmann::json{{"enabled", enabled}}.dump());
    ASSERT_EQ(r.status(), 200) << r.text();
  }

  // The user writes `text`: a new message with the next id. Its platform id.
  std::int64_t write(const std::string& text) {
    const std::int64_t id = ++last_id_;
    post(id, text);
    return id;
  }
  // The platform hands out the message with this id again.
  void write_again(std::int64_t id, const std::string& text) { post(id, text); }

  std::vector<std::string> texts() const { return ilink_.texts_to(kUser); }
  // The context token of each reply sent ("" for none).
  std::vector<std::string> reply_tokens() const {
    std::vector<std::string> out;
    for (const auto& r : ilink_.requests_to("/ilink/bot/sendmessage")) {
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const bool has = body.is_object() && body.contains("msg") && body["msg"].is_object() &&
                       body["msg"].contains("context_token") && body["msg"]["context_token"].is_string();
      out.push_back(has ? body["msg"]["context_token"].get<std::string>() : std::string());
    }
    return out;
  }
  std::size_t shown_count(const std::string& text) const {
    const auto all = texts();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; }));
  }
  std::size_t shown_with(const std::string& a, const std::string& b) const {
    const auto all = texts();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& t) {
      return t.find(a) != std::string::npos && t.find(b) != std::string::npos;
    }));
  }

  tarvo::test::IlinkFixture ilink_;

 private:
  void post(std::int64_t id, const std::string& text) {
    ilink_.post_message(nlohmann::json{{"message_id", id},
                                       {"from_user_id", kUser},
                                       {"message_type", 1},
                                       {"context_token", "ctx-" + std::to_string(id)},
                                       {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}}
                            .dump());
  }
  std::int64_t last_id_ = 7000;
};

}  // namespace tarvo::web_api::test
