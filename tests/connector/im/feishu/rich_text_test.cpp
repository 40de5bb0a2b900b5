#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/feishu/events.h"

namespace tarvo::connector::im::feishu {
namespace {

using nlohmann::json;

TEST(FeishuRichText, ElementsRenderByTheirTag) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"tag", "a"}, {"text", " docs "}, {"href", "docs"}}, "docs"},
      {{{"tag", "a"}, {"href", " https://x.cn "}}, "https://x.cn"},
      {{{"tag", "a"}, {"text", "\u3000"}, {"href", ""}}, std::nullopt},
      {{{"tag", "a"}, {"text", "文档"}, {"href", "https://x.cn"}}, "文档 (https://x.cn)"},
      {{{"tag", "a"}, {"text", 5}, {"href", "h"}}, "h"},
      {{{"tag", "at"}, {"user_name", "Ann"}, {"user_id", "ou_1"}}, "@Ann"},
      {{{"tag", "at"}, {"user_name", 7}, {"user_id", "ou_1"}}, std::nullopt},
      {{{"tag", "at"}, {"text", " x "}}, "@ x "},
      {{{"tag", "at"}, {"user_id", ""}}, "@"},
      {{{"tag", "at"}}, std::nullopt},
      {{{"tag", "img"}, {"image_key", "k"}}, "[图片]"},
      {{{"tag", "media"}, {"file_key", "k"}}, "[图片]"},
      {{{"tag", "text"}, {"text", "  keep  "}}, "  keep  "},
      {{{"text", " no tag "}}, " no tag "},
      {{{"tag", 1}, {"text", "t"}}, "t"},
      {{{"tag", "emotion"}, {"emoji_type", "SMILE"}}, std::nullopt},
      {json::array({"text"}), std::nullopt},
      {json("text"), std::nullopt},
  };
  for (const auto& [element, text] : cases) {
    SCOPED_TRACE(element.dump());
    EXPECT_EQ(render_feishu_post_element(element), text);
  }
}

TEST(FeishuRichText, PostsFlattenToTrimmedLines) {
  auto text_el = [](std::string t) { return json{{"tag", "text"}, {"text", std::move(t)}}; };
  const std::vector<std::pair<json, std::string>> cases = {
      // The body itself, a zh_cn body, and the first body in name order.
      {{{"title", "T"}, {"content", {{text_el("a")}}}}, "T\na"},
      {{{"zh_cn", {{"content", {{text_el("中")}}}}}, {"en_us", {{"content", {{text_el("en")}}}}}}, "中"},
      {{{"ja_jp", {{"content", {{text_el("ja")}}}}}, {"en_us", {{"content", {{text_el("en")}}}}}}, "en"},
      {{{"zz", 1}, {"en_us", {{"title", "only title"}}}}, "only title"},
      // Blank title, blank lines and non-array paragraphs are skipped.
      {{{"title", "  "},
        {"content", {json::array({text_el(" ")}), "x", {text_el(" b "), {{"tag", "at"}, {"user_id", "u"}}}}}},
       "b @u"},
      {{{"title", ""}, {"content", json::array()}}, "[飞书富文本]"},
      {json::array(), "[飞书富文本]"},
      {{{"zh_cn", "not an object"}}, "[飞书富文本]"},
  };
  for (const auto& [content, text] : cases) {
    SCOPED_TRACE(content.dump());
    EXPECT_EQ(feishu_post_text(content), text);
  }
}

}  // namespace
}  // namespace tarvo::connector::im::feishu
