#include "connector/im/whatsapp/sender.h"

#include <chrono>

#include "common/async/clock.h"
#include "common/async/task.h"
#include "common/unicode.h"

namespace tarvo::connector::im::whatsapp {
namespace {

shared::ConnectorResult<Jid> chat_jid_of(const std::string& chat_jid) {
  auto jid = parse_jid(chat_jid);
  if (!jid)
    return tl::unexpected(shared::ConnectorError::fatal("invalid jid '" + chat_jid + "': " + jid.error().message()));
  return *jid;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<Jid> parse_jid(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return tl::unexpected(Error("missing '@' between user and server"));
  if (text.find('@', at + 1) != std::string_view::npos) return tl::unexpected(Error("more than one '@'"));
  if (at == 0) return tl::unexpected(Error("empty user part"));
  if (at + 1 == text.size()) return tl::unexpected(Error("empty server part"));
  return Jid{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// The service's own answer words, read before the general word lists: its rate limit ("rate-overlimit")
// holds none of their rate-limit words, and "not-authorized" (the service lets the account send nothing)
// would otherwise read as a login to sign in again after every piece of a reply.
constexpr shared::AnswerRule kWhatsappAnswerRules[] = {
    {"rate-overlimit", shared::AnswerClass::RetryLater},
    {"not-authorized", shared::AnswerClass::RefusedChannel},
};

const shared::AnswerTable& whatsapp_answer_table() {
  static const shared::AnswerTable table{kWhatsappAnswerRules, 5, std::chrono::milliseconds(500),
                                         std::chrono::milliseconds(4000)};
  return table;
}

shared::ConnectorError classify_whatsapp_error(const Error& error) {
  auto message = error.full_text();
  if (auto classed = shared::answer_error(shared::classify_answer(whatsapp_answer_table(), message), message))
    return std::move(*classed);
  auto lower = unicode::to_lower(message);
  for (const char* word : {"not logged in", "unauthorized", "401", "403", "auth", "revoked", "logged out"}) {
    if (lower.find(word) != std::string::npos) return shared::ConnectorError::auth_expired(std::move(message));
  }
  for (const char* word : {"timeout", "timed out", "connection", "refused", "reset", "closed", "network",
                           "transport", "rate limit", "ratelimit", "429"}) {
    if (lower.find(word) != std::string::npos) return shared::ConnectorError::transient(std::move(message));
  }
  return shared::ConnectorError::fatal(std::move(message));
}

bool whatsapp_refuses_channel(const shared::ConnectorError& error) {
  return shared::classify_answer(whatsapp_answer_table(), error.text) == shared::AnswerClass::RefusedChannel;
}

namespace {

// Every send and edit reads the table: a rate limit is waited out (doubling waits, a few tries), any other
// answer is the caller's at once.
template <class Call>
async::Task<Result<std::string>> with_answer_retries(Call call) {
  const shared::AnswerTable& table = whatsapp_answer_table();
  Result<std::string> answer;
  for (int attempt = 1;; ++attempt) {
    answer = co_await call();
    if (answer || attempt >= table.tries ||
        shared::classify_answer(table, answer.error().full_text()) != shared::AnswerClass::RetryLater)
      break;
    co_await async::sleep_for(shared::answer_retry_wait(table, attempt + 1));
  }
  co_return answer;
}

}  // namespace

bool whatsapp_chat_refuses(const shared::ConnectorError& error) {
  // The service's own answer that it will not take the message (any that is neither a lost connection, a
  // rate limit nor the session's login) is as final as a forbidden chat.
  // A chat address that does not parse never reached the service: nothing answered it.
  if (error.kind == shared::ConnectorError::Kind::Fatal && error.text.rfind("invalid jid", 0) != 0 &&
      !whatsapp_not_sent(error) && !whatsapp_send_outcome_unknown(error))
    return true;
  const std::string lower = unicode::to_lower(error.text);
  return lower.find("forbidden") != std::string::npos || lower.find("403") != std::string::npos;
}

bool whatsapp_not_sent(const shared::ConnectorError& error) {
  return error.text.find("WebSocket already closed") != std::string::npos ||
         error.text.find("no connection to the service") != std::string::npos;
}

bool whatsapp_not_logged_in(const shared::ConnectorError& error) {
  return whatsapp_not_sent(error) || unicode::to_lower(error.text).find("not logged in") != std::string::npos;
}

bool whatsapp_send_outcome_unknown(const shared::ConnectorError& error) {
  return error.text.find("connection closed") != std::string::npos ||
         error.text.find("send timed out") != std::string::npos ||
         error.text.find("WebSocket send failed") != std::string::npos;
}

async::Task<shared::ConnectorResult<std::string>> whatsapp_send_text(std::shared_ptr<WaClient> client,
                                                                     std::string chat_jid, std::string text) {
  auto jid = chat_jid_of(chat_jid);
  if (!jid) co_return tl::unexpected(jid.error());
  // Built before the await: g++ 12 destroys braced temporaries of an await expression twice.
  auto id = co_await with_answer_retries([&]() -> async::Task<Result<std::string>> {
    WaOutgoingMessage message = wa_message::Text{text, std::nullopt};
    co_return co_await client->send_message(*jid, std::move(message));
  });
  if (id) co_return std::move(*id);
  co_return tl::unexpected(classify_whatsapp_error(id.error()));
}

async::Task<shared::ConnectorResult<void>> whatsapp_edit_text(std::shared_ptr<WaClient> client, std::string chat_jid,
                                                      std::string message_id, std::string text) {
  auto jid = chat_jid_of(chat_jid);
  if (!jid) co_return tl::unexpected(jid.error());
  auto edited = co_await with_answer_retries([&]() -> async::Task<Result<std::string>> {
    WaOutgoingMessage content = wa_message::Text{text, std::nullopt};
    co_return co_await client->edit_message(*jid, message_id, std::move(content));
  });
  if (!edited) co_return tl::unexpected(classify_whatsapp_error(edited.error()));
  co_return shared::ConnectorResult<void>{};
}

async::Task<shared::ConnectorResult<void>> whatsapp_send_reaction(std::shared_ptr<WaClient> client,
                                                          std::string chat_jid, std::string message_id,
                                                          std::optional<std::string> sender_jid,
                                                          std::string emoji) {
  auto jid = chat_jid_of(chat_jid);
  if (!jid) co_return tl::unexpected(jid.error());
  WaOutgoingMessage reaction =
      wa_message::Reaction{WaMessageKey{chat_jid, false, std::move(message_id), std::move(sender_jid)},
                           std::move(emoji), now_ms()};
  auto sent = co_await client->send_message(std::move(*jid), std::move(reaction));
  if (!sent) co_return tl::unexpected(classify_whatsapp_error(sent.error()));
  co_return shared::ConnectorResult<void>{};
}

}  // namespace tarvo::connector::im::whatsapp
