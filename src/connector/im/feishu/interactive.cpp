/*
 * Builds the JSON cards that ask a user for a permission decision or for answers to questions, and
 * the card that shows a settled result. The permission and question cards start from a shared
 * bilingual frame and add their own body. Their buttons carry the action name, the session, the id
 * of the request and the expected sender, so a callback can be matched to what it answers. The
 * functions send nothing and keep no state.
 */
#include "connector/im/feishu/interactive.h"

namespace tarvo::connector::im::feishu {

namespace {

using nlohmann::json;

json plain_text(const std::string& content) { return json{{"tag", "plain_text"}, {"content", content}}; }

// The keys are the platform's locale names; both texts are given so the client can pick one.
json i18n(const std::string& zh, const std::string& en) { return json{{"zh_cn", zh}, {"en_us", en}}; }

// Returns a card without a body, which the caller must add. The Chinese text is also the plain
// content, beside the translations.
json card_frame(const std::string& zh, const std::string& en) {
  json title = plain_text(zh);
  title["i18n_content"] = i18n(zh, en);
  return json{
      {"schema", "2.0"},
      {"config", {{"streaming_mode", false}, {"summary", {{"content", zh}, {"i18n_content", i18n(zh, en)}}}}},
      {"header", {{"title", title}, {"template", "blue"}}}};
}

json placeholder(const std::string& zh, const std::string& en) {
  json p = plain_text(zh);
  p["i18n_content"] = i18n(zh, en);
  return p;
}

}  // namespace

// The value object holds what identifies the request, so its member names must match what the
// reader of the callback expects. The decision also goes into the name, as in
// tarvo_permission_deny, which keeps the three buttons of one card distinct.
json build_feishu_permission_button(const std::string& session_id, const std::string& tool_call_id,
                                    const std::string& expected_sender_open_id, const std::string& label,
                                    const std::string& decision, const std::string& button_type) {
  json value = {{"action", kFeishuPermissionAction},
                {"session_id", session_id},
                {"tool_call_id", tool_call_id},
                {"decision", decision},
                {"expected_sender_open_id", expected_sender_open_id}};
  // behaviors is a list with one entry; json::array states that outright, as nlohmann can read
  // nested braces as an object.
  return json{{"tag", "button"},
              {"name", "tarvo_permission_" + decision},
              {"text", plain_text(label)},
              {"type", button_type},
              {"behaviors", json::array({{{"type", "callback"}, {"value", value}}})}};
}

json build_feishu_permission_card(const std::string& prompt, const std::string& session_id,
                                  const std::string& tool_call_id,
                                  const std::string& expected_sender_open_id) {
  json card = card_frame("需要你的确认", "Approval required");
  json elements = json::array();
  // The prompt goes in as markdown unescaped, so any markup in it is rendered.
  elements.push_back({{"tag", "markdown"}, {"content", prompt}});
  elements.push_back(build_feishu_permission_button(session_id, tool_call_id, expected_sender_open_id,
                                                    "仅本次允许", "allow_once", "primary"));
  elements.push_back(build_feishu_permission_button(session_id, tool_call_id, expected_sender_open_id,
                                                    "永久允许", "allow_always", "default"));
  elements.push_back(build_feishu_permission_button(session_id, tool_call_id, expected_sender_open_id, "拒绝",
                                                    "deny", "danger"));
  card["body"] = {{"elements", elements}};
  return card;
}

// Puts all the questions and one submit button in a single form, so the answers come back
// together.
json build_feishu_question_card(const std::string& session_id, const std::string& interaction_id,
                                const std::string& expected_sender_open_id,
                                const std::vector<FeishuFormQuestion>& questions) {
  json card = card_frame("需要你补充信息", "Your input is required");
  // Three questions give "共 3 个问题"; an empty list still makes a card, with 0.
  card["header"]["subtitle"] = plain_text("共 " + std::to_string(questions.size()) + " 个问题");
  json form = json::array();
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    // A rule goes between questions, so none stands before the first.
    if (i > 0) form.push_back({{"tag", "hr"}});
    form.push_back(
        {{"tag", "markdown"}, {"content", "**" + std::to_string(i + 1) + ". " + q.question + "**"}});
    // Field names count from 0 and the shown numbers from 1: the question displayed as 1 answers
    // under question_0. Code that reads the form must use the same index.
    const std::string name = "question_" + std::to_string(i);
    // Without options there is nothing to choose from, so the question becomes a free text field.
    if (q.options.empty()) {
      form.push_back({{"tag", "input"},
                      {"name", name},
                      {"placeholder", placeholder("请输入...", "Type your answer...")}});
      continue;
    }
    json options = json::array();
    // The option's text is also its value, so a choice comes back as the text itself and not as an
    // index.
    for (const auto& option : q.options) options.push_back({{"text", plain_text(option)}, {"value", option}});
    form.push_back({{"tag", q.multi_select ? "multi_select_static" : "select_static"},
                    {"name", name},
                    {"placeholder", placeholder("请选择...", "Select...")},
                    {"options", options}});
  }
  form.push_back({{"tag", "hr"}});
  json submit_text = plain_text("提交");
  submit_text["i18n_content"] = i18n("提交", "Submit");
  // The button has to sit inside the form for form_submit to send the fields with it. Its value
  // identifies the interaction, while the answers travel under the field names above.
  form.push_back({{"tag", "button"},
                  {"name", "tarvo_question_submit_" + interaction_id},
                  {"text", submit_text},
                  {"type", "primary"},
                  {"action_type", "form_submit"},
                  {"value",
                   {{"action", kFeishuQuestionAction},
                    {"session_id", session_id},
                    {"interaction_id", interaction_id},
                    {"expected_sender_open_id", expected_sender_open_id}}}});
  // The hint about answering in plain words stands beside the form, not in it, as it is no input.
  card["body"] = {
      {"elements",
       json::array(
           {{{"tag", "form"}, {"name", "tarvo_question_form"}, {"elements", form}},
            {{"tag", "markdown"}, {"content", "也可以直接发送自然语言回答。"}, {"text_size", "notation"}}})}};
  return card;
}

// Keeps the order of the questions, on which the question_<index> names of the card depend.
std::vector<FeishuFormQuestion> to_feishu_form_questions(const std::vector<shared::PendingQuestion>& questions) {
  std::vector<FeishuFormQuestion> out;
  out.reserve(questions.size());
  for (const auto& q : questions) out.push_back({q.question, q.options, q.multi_select});
  return out;
}

// Has no buttons or form, so a card in this state offers nothing more to answer. It does not use
// card_frame: its texts come from the caller in one language, and its header is green, not blue.
json build_feishu_resolved_card(const std::string& title, const std::string& text) {
  return json{{"schema", "2.0"},
              {"config", {{"streaming_mode", false}, {"summary", {{"content", title}}}}},
              {"header", {{"title", plain_text(title)}, {"template", "green"}}},
              {"body", {{"elements", json::array({{{"tag", "markdown"}, {"content", text}}})}}}};
}

}  // namespace tarvo::connector::im::feishu
