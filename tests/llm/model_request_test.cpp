/*
 * Checks how chat messages and content blocks are read from JSON text, which errors a malformed
 * one gives, and which characters an identifier may hold. The calls are plain and synchronous; the
 * `GatewayV2` fixture supplies a runtime and a fresh home that they do not use directly. Errors
 * are matched by a part of their message, so the wording of that part is fixed by these tests.
 */
#include "llm/model_request.h"

#include <gtest/gtest.h>

#include "llm/llm_test_support.h"

#include "common/json_record.h"
#include "llm/multimodal_blocks.h"

namespace tarvo::llm {
namespace {

using testing::GatewayV2;

TEST_F(GatewayV2, ChatMessageReadsWithOnlyRoleAndContent) {
  auto m = from_json_text<ChatMessage>(R"({"role":"user","content":"hi"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, ChatMessage::make("user", "hi"));
  EXPECT_FALSE(m->is_error);
  EXPECT_FALSE(m->tool_calls || m->tool_call_id || m->name || m->thinking || m->thinking_blocks ||
               m->multimodal_turn);

  // `content` has no default, unlike the optional fields above, and the error names the missing
  // key.
  auto missing = from_json_text<ChatMessage>(R"({"role":"user"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `content`"), std::string::npos);
}

TEST_F(GatewayV2, ChatMessageRoundTripsItsNineKeys) {
  // The result is compared as text, so the keys here must stand in the order the writer uses. The
  // message's own keys are camelCase, but those inside the multimodal turn are snake_case.
  const std::string text =
      R"({"role":"assistant","content":"c","toolCalls":[{"id":"t1","name":"Read","arguments":{"path":"a"}}],)"
      R"("toolCallId":"x","isError":true,"name":"Read","thinking":"hm","thinkingBlocks":[{"type":"thinking"}],)"
      R"("anthropicMultimodalTurn":{"image_blocks":[{"type":"text","text":"see"}],"image_count":0,)"
      R"("image_bytes_total":0,"degraded_count":0}})";
  auto m = from_json_text<ChatMessage>(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(to_json_text(*m), text);
}

TEST_F(GatewayV2, ContentBlocksAreTaggedByType) {
  struct Case {
    const char* json;
    const char* error_part;  // nullptr: reads
  };
  // The tag may come after the other keys, and unknown keys are ignored. Tag names are
  // case-sensitive, a repeated key is an error, and empty image data is accepted.
  const Case cases[] = {
      {R"({"text":"hi","type":"text","extra":1})", nullptr},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":""}})", nullptr},
      {R"({"type":"Image","source":{}})", "unknown variant `Image`, expected `text` or `image`"},
      {R"({"type":"image","source":{"type":"url","url":"http://x"}})", "unknown variant `url`"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"("text")", "expected internally tagged enum AnthropicContentBlock"},
      {R"({"type":"image","source":{"type":"base64","media_type":"a","data":"x","data":"y"}})",
       "duplicate field `data`"},
  };
  for (const auto& c : cases) {
    auto block = from_json_text<AnthropicContentBlock>(c.json);
    if (c.error_part == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a block that was read.
      EXPECT_TRUE(block) << c.json << ": " << block.error().message();
    } else {
      ASSERT_FALSE(block) << c.json;
      EXPECT_NE(block.error().message().find(c.error_part), std::string::npos)
          << c.json << " gave " << block.error().message();
    }
  }
  auto text = from_json_text<AnthropicContentBlock>(R"({"text":"hi","type":"text","extra":1})");
  EXPECT_EQ(std::get<AnthropicTextBlock>(*text).text, "hi");
  auto image = from_json_text<AnthropicContentBlock>(
      R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":""}})");
  // `src` refers into `image`, through the block variant and then the source variant, so `image`
  // must stay alive while it is used.
  const auto& src = std::get<AnthropicBase64Source>(std::get<AnthropicImageBlock>(*image).source);
  EXPECT_EQ(src.media_type, "image/webp");
  EXPECT_EQ(src.data, "");
}

TEST_F(GatewayV2, IdentifierCharacters) {
  // An empty string holds no bad character, so this check alone does not reject an empty id.
  EXPECT_FALSE(has_invalid_id_char(""));
  EXPECT_FALSE(has_invalid_id_char("Read_file-2"));
  // Non-ASCII letters, given here as the UTF-8 bytes of é, and the DEL control character are
  // refused along with spaces, dots and slashes.
  for (const char* bad : {"a b", "a.b", "caf\xc3\xa9", "x/y", "\x7f"})
    EXPECT_TRUE(has_invalid_id_char(bad)) << bad;
}

}  // namespace
}  // namespace tarvo::llm
