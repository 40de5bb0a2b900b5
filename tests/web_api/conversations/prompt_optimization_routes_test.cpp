// The two draft rewrite routes through the real route table and server: the guards' order, the answers of
// the failure rows and the log line each one leaves. The rewrite itself is covered with the model on
// loopback beside its code.
#include "runtime/chat/prompt_optimization.h"
#include "support/log_capture.h"
#include "web_api/conversation_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

class PromptOptimizationRoutes : public ConversationServerTest {
 protected:
  std::pair<int, json> post(const std::string& path, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = call(net::HttpMethod::post, path, body, std::move(headers));
    return {r.status(), json::parse(r.text(), nullptr, false)};
  }
  std::vector<std::string> warnings() { return log_.messages_with("[prompt-optimization]"); }

  tarvo::testing::ProcessLog log_{runtime::chat::kPromptOptimizationLogTarget};
};

const json kFailed = {{"error", "输入优化失败"}, {"code", "prompt_optimization_failed"}};

TEST_F(PromptOptimizationRoutes, BlankDraftIsRefusedOnBothRoutesWithoutALogLine) {
  const std::string id = create();
  for (const std::string& path :
       std::vector<std::string>{"/prompt-optimizations", "/conversations/" + id + "/prompt-optimizations"}) {
    auto [status, body] = post(path, R"({"markdown":"  \n"})");
    EXPECT_EQ(status, 422) << path;
    EXPECT_EQ(body, json({{"error", "输入内容不能为空"}})) << path;
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PromptOptimizationRoutes, BodyWithoutTextMarkdownIsRefusedBeforeTheOriginAndTheRewrite) {
  for (const char* body : {"{}", R"({"markdown":3})", R"({"text":"hi"})", "[]"}) {
    SCOPED_TRACE(body);
    // Read before the origin is judged: an untrusted page gets the body's refusal, not the origin's.
    auto r = call(net::HttpMethod::post, "/prompt-optimizations", std::string(body),
                  {{"Origin", "http://evil.example"}});
    EXPECT_GE(r.status(), 400);
    EXPECT_LT(r.status(), 500);
    EXPECT_NE(r.status(), 403) << r.text();
  }
  EXPECT_TRUE(warnings().empty());
  auto [status, body] =
      post("/prompt-optimizations", R"({"markdown":"hi"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body.value("error", ""), "origin forbidden");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PromptOptimizationRoutes, UnknownOrUnsafeConversationTakesTheFailureAnswerNamingItsScope) {
  struct Case {
    const char* path_id;  // as written in the URL
    const char* scope;    // as the route decodes it
  };
  const Case cases[] = {
      {"nope", "nope"}, {"..", ".."}, {"a%2Fb", "a/b"}, {"a%5Cb", "a\\b"}, {"a%3Ab", "a:b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_id);
    log_.clear();
    auto [status, body] = raw("POST", std::string("/conversations/") + c.path_id + "/prompt-optimizations",
                              R"({"markdown":"帮我看看"})");
    EXPECT_EQ(status, 502);
    EXPECT_EQ(json::parse(body, nullptr, false), kFailed);
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string("[prompt-optimization] failed scope=") + c.scope + ": ", 0), 0u)
        << lines[0];
  }
  EXPECT_FALSE(fs::exists(root() / "conversations" / "nope"));
}

TEST_F(PromptOptimizationRoutes, DraftRouteSignedOutFailsWithoutSayingWhy) {
  // Nobody signed in: the model call has no credential, and the cause stays in the log.
  auto [status, body] = post("/prompt-optimizations", R"({"markdown":"帮我看看"})");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body, kFailed);
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[prompt-optimization] failed scope=draft: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace tarvo::web_api::test
