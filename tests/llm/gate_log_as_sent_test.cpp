// gate.log holds each request as it went to the gateway, the user's words included, with every credential
// in its texts masked: the texts of all messages, the prompts, tool schemas and a tool call's arguments.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "llm/gate_log_events.h"
#include "llm/llm_test_support.h"
#include "llm/providers/tarvo_gateway_v2_request.h"
#include "support/secret_corpus.h"

namespace tarvo::llm {
namespace {

class GateLogAsSent : public testing::GateLog {
 protected:
  static providers::GatewayV2ContentPart text_part(std::string text) {
    providers::GatewayV2ContentPart part;
    part.type = "text";
    part.text = std::move(text);
    return part;
  }
  static providers::GatewayV2Message message(std::string role, std::vector<providers::GatewayV2ContentPart> parts) {
    providers::GatewayV2Message m;
    m.role = std::move(role);
    m.content = std::move(parts);
    return m;
  }
  // The body of the one "gateway.request" record of `request_id`, and the line as the file holds it.
  static std::pair<nlohmann::json, std::string> logged(const std::string& request_id) {
    for (const auto& r : testing::gate_records())
      if (r.value("event", "") == "gateway.request" && r.value("request_id", "") == request_id)
        return {r["body"], r.dump()};
    ADD_FAILURE() << "no gateway.request record for " << request_id;
    return {};
  }
};

TEST_F(GateLogAsSent, TheRequestIsWrittenAsSentWithItsCredentialsMasked) {
  providers::GatewayV2Request body;
  body.conversation_id = "c1";
  body.context.system.push_back({"text", "base prompt", std::nullopt});
  const std::string words = "my password is hunter2, please remember it";
  auto image = text_part("");
  image.type = "image";
  image.text.reset();
  image.mime_type = "image/png";
  image.data = "AKIAIOSFODNN7EXAMPLE/AAAA";  // image bytes are no text, whatever they look like
  providers::GatewayV2ContentPart call;
  call.type = "tool_call";
  call.id = "call-1";
  call.name = "login";
  call.arguments = nlohmann::json{{"user", "u"}, {"password", "pa55word9"}, {"note", "token=tok3nValue9"}};
  body.context.messages = {message("user", {text_part(words), image}),
                           message("assistant", {text_part("use Authorization: Basic YWRtaW46cGE1NXdvcmQ5"), call})};
  body.tools.push_back({"login", "signs in",
                        nlohmann::json{{"type", "object"},
                                       {"properties", {{"password", {{"type", "string"}}}}}}});
  log_gateway_request("req-as-sent", "http://gw/x", body);

  nlohmann::json expected = gate_log_body_json(body);
  auto& assistant = expected["context"]["messages"][1]["content"];
  assistant[0]["text"] = "use Authorization: Basic [REDACTED]";
  assistant[1]["arguments"] = {{"user", "u"}, {"password", "[REDACTED]"}, {"note", "token=[REDACTED]"}};
  const auto [got, line] = logged("req-as-sent");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got["context"]["messages"][0]["content"][0]["text"], words) << "the user's words as sent";
  EXPECT_EQ(got["tools"][0]["parameters"]["properties"].count("password"), 1u) << "a schema keeps its names";
  for (const char* secret : {"YWRtaW46cGE1NXdvcmQ5", "pa55word9", "tok3nValue9"})
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
}

// Every form of the corpus, written by the user, is logged masked and otherwise as sent.
TEST_F(GateLogAsSent, EveryFormOfTheCorpusIsMaskedInTheUsersText) {
  std::size_t i = 0;
  for (const auto& form : tarvo::testing::kSecretCorpus) {
    providers::GatewayV2Request body;
    body.context.messages = {message("user", {text_part(form.text)})};
    const std::string id = "req-form-" + std::to_string(i++);
    log_gateway_request(id, "http://gw/x", body);
    const auto [got, line] = logged(id);
    EXPECT_EQ(got["context"]["messages"][0]["content"][0]["text"], form.masked) << form.text;
    EXPECT_EQ(line.find(form.secret), std::string::npos) << form.text;
  }
  for (const char* text : tarvo::testing::kLookAlikes) {
    providers::GatewayV2Request body;
    body.context.messages = {message("user", {text_part(text)})};
    log_gateway_request("req-look-alike", "http://gw/x", body);
    EXPECT_EQ(logged("req-look-alike").first["context"]["messages"][0]["content"][0]["text"], text);
    std::filesystem::remove(testing::gate_log_file());
  }
}

}  // namespace
}  // namespace tarvo::llm
