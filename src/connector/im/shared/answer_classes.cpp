#include "connector/im/shared/answer_classes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/unicode.h"

namespace tarvo::connector::im::shared {

AnswerClass classify_answer(const AnswerTable& table, std::string_view answer) {
  const std::string lower = unicode::to_lower(answer);
  for (const AnswerRule& rule : table.rules)
    if (!rule.match.empty() && lower.find(unicode::to_lower(rule.match)) != std::string::npos) return rule.answer;
  return AnswerClass::Unknown;
}

std::chrono::milliseconds answer_retry_wait(const AnswerTable& table, int attempt) {
  std::chrono::milliseconds wait = table.first_wait;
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
    case AnswerClass::Taken:
    case AnswerClass::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace tarvo::connector::im::shared
