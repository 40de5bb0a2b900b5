#pragma once
// The classes of a platform's answer to a send, read from one table per platform (each platform's own code
// holds its table; every send of that platform reads it): what the answer says decides whether the send was
// taken, is tried again after a back-off, is refused for this message, or refused for the whole channel (a
// channel refused that way is told once and sends nothing more until it is started again).
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connector/im/shared/im_connector.h"

namespace tarvo::connector::im::shared {

enum class AnswerClass {
  Taken,           // the platform took the send
  RetryLater,      // busy or too fast: the same send again after a back-off
  RefusedMessage,  // this send is refused for good; the next message may go
  RefusedChannel,  // the platform lets this channel send nothing: told once, nothing more is sent
  SignInAgain,     // the channel's login expired: nothing goes until it is signed in again
  Unknown,         // no answer the table knows: left to the caller's own reading
};

struct AnswerRule {
  std::string_view match;  // a word of the answer (its code or text), compared in lower case
  AnswerClass answer;
  // A code is matched whole: "-1" must not read "-14" or "130101" as the same answer.
  bool whole = false;
};

struct AnswerTable {
  std::span<const AnswerRule> rules;
  // How often a RetryLater send is made in all, and the first wait (doubled each time, at most `max_wait`).
  int tries = 5;
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds max_wait{8000};
  // The class of an answer no rule names (Unknown: the caller's own reading).
  AnswerClass otherwise = AnswerClass::Unknown;
};

// The first rule whose word the answer holds, in the table's order; the table's `otherwise` when none does.
AnswerClass classify_answer(const AnswerTable& table, std::string_view answer);
// An answer given as several codes (a status and a body's code, or two codes of one body): the first rule
// other than Taken that any of them matches; Taken only when every code is taken; else `otherwise`.
AnswerClass classify_codes(const AnswerTable& table, std::initializer_list<std::string_view> codes);
// The wait before try `attempt` (2 for the first retry).
std::chrono::milliseconds answer_retry_wait(const AnswerTable& table, int attempt);

// The connector error of a refusal of that class: RetryLater is Transient, RefusedChannel is Fatal and
// refuses the chat (nothing sent to it arrives), RefusedMessage Fatal, SignInAgain AuthExpired; Taken and
// Unknown give none.
std::optional<ConnectorError> answer_error(AnswerClass answer, std::string text);

}  // namespace tarvo::connector::im::shared
