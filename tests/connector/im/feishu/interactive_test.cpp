// The interactive cards of a waiting Feishu turn, as serialised documents.
#include "connector/im/feishu/interactive.h"

#include <gtest/gtest.h>

namespace tarvo::connector::im::feishu {
namespace {

using nlohmann::json;

TEST(FeishuCards, ThePermissionCardHasItsThreeButtonsInOrder) {
  auto card = build_feishu_permission_card("运行 `ls`？", "conv_1", "call_1", "ou_asker");
  EXPECT_EQ(card["header"]["template"], "blue");
  EXPECT_EQ(card["config"]["summary"]["i18n_content"]["en_us"], "Approval required");
  const auto& elements = card["body"]["elements"];
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[0], (json{{"tag", "markdown"}, {"content", "运行 `ls`？"}}));
  const std::vector<std::tuple<std::string, std::string, std::string>> buttons = {
      {"allow_once", "仅本次允许", "primary"},
      {"allow_always", "永久允许", "default"},
      {"deny", "拒绝", "danger"}};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const auto& [decision, label, type] = buttons[i];
    const auto& b = elements[i + 1];
    EXPECT_EQ(b["name"], "tarvo_permission_" + decision);
    EXPECT_EQ(b["text"]["content"], label);
    EXPECT_EQ(b["type"], type);
    EXPECT_EQ(b["behaviors"][0]["value"].dump(),
              R"({"action":"tarvo_permission","decision":")" + decision +
                  R"(","expected_sender_open_id":"ou_asker","session_id":"conv_1","tool_call_id":"call_1"})");
  }
  // Keys ascending in every object.
  EXPECT_EQ(card.dump().rfind(R"({"body":)", 0), 0u);
}

TEST(FeishuCards, TheQuestionFormHasOneFieldPerQuestionAndTheSubmit) {
  std::vector<FeishuFormQuestion> questions = {
      {"哪个环境？", {"dev", "prod", "dev"}, false}, {"哪些模块？", {"a", "b"}, true}, {"备注", {}, false}};
  auto card = build_feishu_question_card("conv_1", "abc", "ou_asker", questions);
  EXPECT_EQ(card["header"]["subtitle"]["content"], "共 3 个问题");
  const auto& form = card["body"]["elements"][0];
  EXPECT_EQ(form["name"], "tarvo_question_form");
  std::vector<std::string> tags;
  for (const auto& e : form["elements"]) tags.push_back(e["tag"]);
  EXPECT_EQ(tags,
            (std::vector<std::string>{"markdown", "select_static", "hr", "markdown", "multi_select_static",
                                      "hr", "markdown", "input", "hr", "button"}));
  EXPECT_EQ(form["elements"][0]["content"], "**1. 哪个环境？**");
  EXPECT_EQ(form["elements"][1]["name"], "question_0");
  EXPECT_EQ(form["elements"][1]["options"].size(), 3u);  // a repeated option stays
  EXPECT_EQ(form["elements"][1]["options"][2],
            (json{{"text", {{"tag", "plain_text"}, {"content", "dev"}}}, {"value", "dev"}}));
  EXPECT_EQ(form["elements"][7]["name"], "question_2");
  EXPECT_EQ(form["elements"][7]["placeholder"]["content"], "请输入...");
  const auto& submit = form["elements"][9];
  EXPECT_EQ(submit["name"], "tarvo_question_submit_abc");
  EXPECT_EQ(submit["action_type"], "form_submit");
  EXPECT_EQ(submit["value"], (json{{"action", "tarvo_user_question"},
                                   {"session_id", "conv_1"},
                                   {"interaction_id", "abc"},
                                   {"expected_sender_open_id", "ou_asker"}}));
  EXPECT_EQ(card["body"]["elements"][1]["text_size"], "notation");

  auto empty = build_feishu_question_card("c", "i", "o", {});
  EXPECT_EQ(empty["header"]["subtitle"]["content"], "共 0 个问题");
  ASSERT_EQ(empty["body"]["elements"][0]["elements"].size(), 2u);
  EXPECT_EQ(empty["body"]["elements"][0]["elements"][0]["tag"], "hr");

  EXPECT_EQ(to_feishu_form_questions({shared::PendingQuestion{"k", "q", {"x"}, true}}),
            (std::vector<FeishuFormQuestion>{{"q", {"x"}, true}}));
  EXPECT_EQ(build_feishu_resolved_card("权限请求已处理", "t")["header"]["template"], "green");
}

}  // namespace
}  // namespace tarvo::connector::im::feishu
