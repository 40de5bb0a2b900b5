#include "runtime/tools/builtin/team/structured_message.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
namespace m = structured_message;

TEST(StructuredMessage, DecodesObjectsAndArraysToTheirVariants) {
  struct Case {
    const char* input;
    StructuredMessage expected;
  };
  const Case cases[] = {
      {R"({"type":"text","content":"hi","extra":1})", m::Text{"hi"}},
      {R"({"type":"text","content":""})", m::Text{""}},
      {R"({"type":"shutdown_request"})", m::ShutdownRequest{}},
      {R"({"type":"shutdown_request","reason":null})", m::ShutdownRequest{}},
      {R"({"type":"shutdown_request","reason":"done"})", m::ShutdownRequest{"done"}},
      {R"({"approve":true,"request_id":"r1","type":"shutdown_response"})", m::ShutdownResponse{"r1", true, {}}},
      {R"({"type":"plan_approval_request","request_id":"p","plan":"do it"})", m::PlanApprovalRequest{"p", "do it"}},
      {R"({"type":"plan_approval_response","request_id":"p","approve":false,"feedback":"no"})",
       m::PlanApprovalResponse{"p", false, "no"}},
      {R"(["shutdown_response","r1",false])", m::ShutdownResponse{"r1", false, {}}},
      {R"(["shutdown_request"])", m::ShutdownRequest{}},
      {R"(["text","x"])", m::Text{"x"}},
      {R"(["plan_approval_response","p",true,"ok"])", m::PlanApprovalResponse{"p", true, "ok"}},
  };
  for (const Case& c : cases) {
    auto from_value = decode_structured_message(json::parse(c.input));
    ASSERT_TRUE(from_value) << c.input << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, c.expected) << c.input;
    auto from_text = decode_structured_message_text(c.input);
    ASSERT_TRUE(from_text) << c.input << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, c.expected) << c.input;
  }
}

TEST(StructuredMessage, DecodingErrorsReadAsDeclared) {
  struct Case {
    const char* input;
    std::string message;
  };
  const Case cases[] = {
      {R"({"content":"x"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"Text","content":"x"})",
       "unknown variant `Text`, expected one of `text`, `shutdown_request`, `shutdown_response`, "
       "`plan_approval_request`, `plan_approval_response`"},
      {R"({"type":"text"})", "missing field `content`"},
      {R"({"type":"shutdown_response","approve":true})", "missing field `request_id`"},
      {R"({"type":"plan_approval_response","request_id":"p","approve":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["text"])", "invalid length 0, expected struct variant StructuredMessage::Text with 1 element"},
      {R"(["plan_approval_request","p"])",
       "invalid length 1, expected struct variant StructuredMessage::PlanApprovalRequest with 2 elements"},
      {R"(["shutdown_response"])",
       "invalid length 0, expected struct variant StructuredMessage::ShutdownResponse with 3 elements"},
      {R"(["plan_approval_response","p"])",
       "invalid length 1, expected struct variant StructuredMessage::PlanApprovalResponse with 3 elements"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["plan_approval_request","p","x","y"])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_structured_message(json::parse(c.input));
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.error().message(), c.message) << c.input;
    auto from_text = decode_structured_message_text(c.input);
    ASSERT_FALSE(from_text) << c.input;
    EXPECT_THAT(from_text.error().message(), ::testing::StartsWith(c.message)) << c.input;
  }
  for (const char* scalar : {"null", "true", "7", "\"text\""}) {
    auto decoded = decode_structured_message(json::parse(scalar));
    ASSERT_FALSE(decoded) << scalar;
    EXPECT_THAT(decoded.error().message(), ::testing::StartsWith("invalid type: "));
    EXPECT_THAT(decoded.error().message(), ::testing::EndsWith(", expected internally tagged enum StructuredMessage"));
  }
}

TEST(StructuredMessage, DuplicateKeysAndTrailingTextFailOnlyAsText) {
  for (const char* text : {R"({"type":"text","type":"text","content":"a"})",
                           R"({"type":"text","content":"a","content":"b"})"}) {
    auto decoded = decode_structured_message_text(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_THAT(decoded.error().message(), ::testing::StartsWith("duplicate field `")) << text;
  }
  EXPECT_FALSE(decode_structured_message_text(R"({"type":"text","content":"a"} x)"));
  EXPECT_TRUE(decode_structured_message_text(" {\"type\":\"text\",\"content\":\"a\"} \n"));
}

TEST(StructuredMessage, EncodesInDeclaredOrderAndRoundTrips) {
  struct Case {
    StructuredMessage message;
    std::string text;
    std::string_view kind;
  };
  const Case cases[] = {
      {m::Text{"hi"}, R"({"type":"text","content":"hi"})", "text"},
      {m::ShutdownRequest{}, R"({"type":"shutdown_request"})", "shutdown_request"},
      {m::ShutdownRequest{"bye"}, R"({"type":"shutdown_request","reason":"bye"})", "shutdown_request"},
      {m::ShutdownResponse{"r1", true, {}}, R"({"type":"shutdown_response","request_id":"r1","approve":true})",
       "shutdown_response"},
      {m::ShutdownResponse{"r1", false, "busy"},
       R"({"type":"shutdown_response","request_id":"r1","approve":false,"reason":"busy"})", "shutdown_response"},
      {m::PlanApprovalRequest{"p", "plan"}, R"({"type":"plan_approval_request","request_id":"p","plan":"plan"})",
       "plan_approval_request"},
      {m::PlanApprovalResponse{"p", true, {}}, R"({"type":"plan_approval_response","request_id":"p","approve":true})",
       "plan_approval_response"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_structured_message(c.message), c.text);
    EXPECT_EQ(c.message.kind(), c.kind);
    auto back = decode_structured_message_text(encode_structured_message(c.message));
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.message) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
