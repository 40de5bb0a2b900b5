// The "Typing" reaction a Feishu turn puts up, against a small Feishu open-platform peer: the reaction id
// read from an answer, and the reaction with its answers, taken down again after the turn.
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connector/im/feishu/open_api.h"
#include "connector/im/shared/im_test_support.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace tarvo::connector::im_test {
namespace {

using FeishuTypingReaction = RuntimeHomeTest;

TEST_F(FeishuTypingReaction, ReactionIdRows) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"reaction_id":"r-1"}})", "r-1"},
      {R"({"data":{"reaction_id":"  r-2 "}})", "  r-2 "},
      {R"({"data":{"reaction_id":"   "}})", std::nullopt},
      {R"({"data":{"reaction_id":42}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(im::feishu::extract_reaction_id(c.body), c.id) << c.body;
}

// The Feishu open platform's tenant token and message reactions, with a scripted reaction answer.
class FeishuReactions {
 public:
  FeishuReactions() {
    server.route(
        "POST", "/open-apis/auth/v3/tenant_access_token/internal",
        test::HttpTestServer::text(200, R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})",
                                   "application/json"));
    server.route("POST", "/open-apis/im/v1/messages/*",
                 [this](const test::TestRequest&, test::TestExchange& ex) {
                   std::lock_guard lock(mutex);
                   ex.respond(status, answer);
                 });
    server.route("DELETE", "/open-apis/im/v1/messages/*", test::HttpTestServer::text(200, R"({"code":0})"));
  }
  void script(int s, std::string body) {
    std::lock_guard lock(mutex);
    status = s;
    answer = std::move(body);
  }
  std::string base() const {
    std::string url = server.url("/");
    url.pop_back();
    return url;
  }

  std::mutex mutex;
  int status = 200;
  std::string answer;
  test::HttpTestServer server;
};

TEST_F(FeishuTypingReaction, AnswerRows) {
  FeishuReactions peer;
  im::feishu::set_feishu_api_base_url(peer.base());
  struct Case {
    const char* what;
    std::string message_id;
    int status;
    std::string answer;
    std::optional<std::string> reaction;  // stored
    std::string log;                      // empty: none
  };
  const Case cases[] = {
      {"blank message id", "  ", 200, "", std::nullopt, ""},
      {"reaction id", "om_1", 200, R"({"code":0,"data":{"reaction_id":"re_1"}})", "re_1",
       "[feishu-thinking] added session=s1 run=r1"},
      {"number as reaction id", "om_2", 200, R"({"code":0,"data":{"reaction_id":7}})", std::nullopt,
       R"([feishu-thinking] add failed session=s1 run=r1: Transient("feishu typing reaction returned no )"
       R"(reaction_id: {\"code\":0,\"data\":{\"reaction_id\":7}}"))"},
      {"refused", "om_3", 400, R"({"code":231001,"msg":"bad"})", std::nullopt,
       "[feishu-thinking] add failed session=s1 run=r1: Transient(\"feishu send failed: status=400 Bad "
       "Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.script(c.status, c.answer);
    auto shared = std::make_shared<im::feishu::FeishuSharedState>();
    shared->session_records["s1"] = {"cli_a", "sec_a", "oc_1", c.message_id};
    testing::ProcessLog log("app_lib::connector::im");
    const std::size_t before = peer.server.requests().size();
    run_void(im::feishu::add_feishu_typing_reaction(shared, "s1", "r1"));
    if (c.log.empty()) {
      EXPECT_TRUE(log.records().empty());
      EXPECT_EQ(peer.server.requests().size(), before);
    } else {
      EXPECT_EQ(log.messages_with(c.log).size(), 1u);
      const auto requests = peer.server.requests();
      const auto& post = requests.back();
      EXPECT_EQ(post.path, "/open-apis/im/v1/messages/" + c.message_id + "/reactions");
      EXPECT_EQ(post.header("Authorization"), "Bearer t-1");
      EXPECT_EQ(post.body, R"({"reaction_type":{"emoji_type":"Typing"}})");
    }
    auto stored = shared->typing.find("s1/r1");
    EXPECT_EQ(stored == shared->typing.end() ? std::nullopt : std::optional(stored->second.reaction_id),
              c.reaction);
    if (!c.reaction) continue;
    run_void(im::feishu::feishu_clear_thinking(shared, "s1", "r1"));
    EXPECT_EQ(peer.server.requests().back().method, "DELETE");
    EXPECT_EQ(peer.server.requests().back().path, "/open-apis/im/v1/messages/om_1/reactions/re_1");
    EXPECT_EQ(log.messages_with("[feishu-thinking] deleted session=s1 run=r1").size(), 1u);
    EXPECT_TRUE(shared->typing.empty());
  }
  im::feishu::set_feishu_api_base_url("");
}

}  // namespace
}  // namespace tarvo::connector::im_test
