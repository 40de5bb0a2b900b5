/*
 * Turns a platform's reply to a send into an answer class, then into a wait or a connector error.
 * Both classify functions lower-case the reply and test it against the table's rules through one
 * matcher, so rule order decides between overlapping words. The functions keep no state; the
 * caller counts the attempts.
 */
#include "connector/im/shared/answer_classes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unicode.h"

namespace tarvo::connector::im::shared {

namespace {

bool rule_matches(const AnswerRule& rule, const std::string& lower) {
  // An empty word would be found in every text, so such a rule matches nothing.
  if (rule.match.empty()) return false;
  const std::string word = unicode::to_lower(rule.match);
  return rule.whole ? lower == word : lower.find(word) != std::string::npos;
}

}  // namespace

AnswerClass classify_answer(const AnswerTable& table, std::string_view answer) {
  const std::string lower = unicode::to_lower(answer);
  for (const AnswerRule& rule : table.rules)
    if (rule_matches(rule, lower)) return rule.answer;
  return table.otherwise;
}

AnswerClass classify_codes(const AnswerTable& table, std::initializer_list<std::string_view> codes) {
  std::vector<std::string> lower;
  for (std::string_view code : codes) lower.push_back(unicode::to_lower(code));
  // With no codes at all the answer is not Taken but falls to `otherwise`.
  bool all_taken = !lower.empty();
  for (const std::string& code : lower) {
    bool taken = false;
    for (const AnswerRule& rule : table.rules)
      if (rule.answer == AnswerClass::Taken && rule_matches(rule, code)) taken = true;
    all_taken = all_taken && taken;
  }
  for (const AnswerRule& rule : table.rules) {
    if (rule.answer == AnswerClass::Taken) continue;
    for (const std::string& code : lower)
      if (rule_matches(rule, code)) return rule.answer;
  }
  return all_taken ? AnswerClass::Taken : table.otherwise;
}

std::chrono::milliseconds answer_retry_wait(const AnswerTable& table, int attempt) {
  std::chrono::milliseconds wait = table.first_wait;
  // With the default table attempt 2 waits 500 ms, attempt 3 waits 1000, attempt 4 waits 2000, and
  // from attempt 6 on it stays at 8000. The loop stops at the cap, so a large attempt number
  // cannot overflow the wait.
  for (int n = 2; n < attempt && wait < table.max_wait; ++n) wait *= 2;
  return std::min(wait, table.max_wait);
}

std::optional<ConnectorError> answer_error(AnswerClass answer, std::string text) {
  switch (answer) {
    case AnswerClass::RetryLater:
      return ConnectorError::transient(std::move(text));
    case AnswerClass::RefusedMessage:
      return ConnectorError::fatal(std::move(text));
    case AnswerClass::RefusedChannel: {
      ConnectorError error = ConnectorError::fatal(std::move(text));
      error.chat_refuses = true;
      return error;
    }
    case AnswerClass::SignInAgain:
      return ConnectorError::auth_expired(std::move(text));
    case AnswerClass::Taken:
    case AnswerClass::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace tarvo::connector::im::shared
