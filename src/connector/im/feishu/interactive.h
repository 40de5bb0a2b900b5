#pragma once
// The interactive cards a Feishu turn shows when it waits for the user: the permission card with its three
// decision buttons and the question form, each carrying in its callback value the ids the card action
// reads back (and the open id of the only user who may answer); and the small green card that replaces one
// once its request is handled. Objects are sorted maps, so every card serialises with ascending keys.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/im/shared/pending_answer.h"

namespace tarvo::connector::im::feishu {

struct FeishuFormQuestion {
  std::string question;
  std::vector<std::string> options;  // empty: a free-text answer
  bool multi_select = false;
  bool operator==(const FeishuFormQuestion&) const = default;
};

inline constexpr const char* kFeishuPermissionAction = "tarvo_permission";
inline constexpr const char* kFeishuQuestionAction = "tarvo_user_question";

nlohmann::json build_feishu_permission_button(const std::string& session_id, const std::string& tool_call_id,
                                              const std::string& expected_sender_open_id,
                                              const std::string& label, const std::string& decision,
                                              const std::string& button_type);
nlohmann::json build_feishu_permission_card(const std::string& prompt, const std::string& session_id,
                                            const std::string& tool_call_id,
                                            const std::string& expected_sender_open_id);
nlohmann::json build_feishu_question_card(const std::string& session_id, const std::string& interaction_id,
                                          const std::string& expected_sender_open_id,
                                          const std::vector<FeishuFormQuestion>& questions);
std::vector<FeishuFormQuestion> to_feishu_form_questions(const std::vector<shared::PendingQuestion>& questions);
// {"schema":"2.0","config":{…,"summary":{"content":title}},"header":{…,"template":"green"},"body":…}
nlohmann::json build_feishu_resolved_card(const std::string& title, const std::string& text);

}  // namespace tarvo::connector::im::feishu
