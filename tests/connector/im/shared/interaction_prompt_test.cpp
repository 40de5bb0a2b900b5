// The permission and question prompts every IM platform sends, byte for byte.
#include "connector/im/shared/interaction_prompt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo::connector::im {
namespace {

using nlohmann::json;

constexpr const char* kTail = "\n\n请直接回复你的决定，例如「仅本次允许」「永久允许」或「拒绝」。";

TEST(WhatsappPromptText, Table) {
  struct Case {
    const char* what;
    const char* event;
    json payload;
    std::optional<std::string> text;
  };
  const std::string defaults =
      std::string("需要你确认后才能继续。\n工具：工具调用\n此操作需要你的确认后才能继续。").append(kTail);
  const Case cases[] = {
      {"permission, empty object", "permission:ask", json::object(), defaults},
      {"permission, not an object", "permission:ask", json::array({1, 2}), defaults},
      {"permission, blank tool name", "permission:ask", json{{"toolName", "   "}, {"message", 3}}, defaults},
      {"permission with suggestions", "permission:ask",
       json{{"toolName", " PowerShell "},
            {"message", "运行命令"},
            {"suggestions", json::array({"  a  ", 3, "", "b"})}},
       std::string("需要你确认后才能继续。\n工具：PowerShell\n运行命令\n建议：\n- a\n- b").append(kTail)},
      {"permission, suggestions not an array", "permission:ask", json{{"suggestions", "a"}}, defaults},
      {"question, two questions", "interaction:required",
       json{{"kind", "askUserQuestion"},
            {"payload",
             {{"questions",
               json::array({json{{"question", "颜色？"}, {"multiSelect", true}, {"options", {"红", "蓝"}}},
                            json{{"question", "尺寸？"}}})}}}},
       "需要你补充以下信息：\n1. 颜色？（可多选）\n   可选：红、蓝\n2. "
       "尺寸？\n请按问题顺序逐行回复，也可以直接自然语言回答。"},
      {"question without kind", "interaction:required", json{{"payload", {{"questions", {"名字？"}}}}},
       "需要你补充以下信息：\n1. 名字？\n请按问题顺序逐行回复，也可以直接自然语言回答。"},
      {"question with a kind that is no string", "interaction:required",
       json{{"kind", 7}, {"payload", {{"questions", {"名字？"}}}}},
       "需要你补充以下信息：\n1. 名字？\n请按问题顺序逐行回复，也可以直接自然语言回答。"},
      {"another kind", "interaction:required",
       json{{"kind", "form"}, {"payload", {{"questions", {"名字？"}}}}}, std::nullopt},
      {"no payload", "interaction:required", json{{"kind", "askUserQuestion"}}, std::nullopt},
      {"no question", "interaction:required", json{{"payload", {{"questions", {"  "}}}}}, std::nullopt},
      {"question payload not an object", "interaction:required", json("x"), std::nullopt},
      {"other event", "streaming:delta", json{{"delta", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shared::render_interaction_prompt_text(c.event, c.payload), c.text) << c.what;
  }
}

}  // namespace
}  // namespace tarvo::connector::im
