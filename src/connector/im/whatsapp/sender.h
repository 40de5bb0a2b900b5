#pragma once
// The WhatsApp sends of a reply: text, edits and reactions through the client, with every client failure
// classified so that callers can tell an expired login from a passing network fault. No state, no retries.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/whatsapp/wa_client.h"

namespace tarvo::connector::im::whatsapp {

async::Task<shared::ConnectorResult<std::string>> whatsapp_send_text(std::shared_ptr<WaClient> client,
                                                                     std::string chat_jid, std::string text);
// The service's answer to an edit of a message it does not hold.
inline constexpr const char* kWaMessageNotFound = "message not found";
async::Task<shared::ConnectorResult<void>> whatsapp_edit_text(std::shared_ptr<WaClient> client, std::string chat_jid,
                                                      std::string message_id, std::string text);
// `sender_jid` only in groups; stamped with the current wall time in milliseconds.
async::Task<shared::ConnectorResult<void>> whatsapp_send_reaction(std::shared_ptr<WaClient> client,
                                                          std::string chat_jid, std::string message_id,
                                                          std::optional<std::string> sender_jid,
                                                          std::string emoji);

// The whole chain of causes, matched in lower case: the login words first, then the passing faults, else
// Fatal; the error keeps the text as rendered.
shared::ConnectorError classify_whatsapp_error(const Error& error);
// The service's answers by class, read by every send and edit ("rate-overlimit" waited out a few times with
// growing waits, "not-authorized" the channel's refusal).
const shared::AnswerTable& whatsapp_answer_table();
// Whether the service refuses the channel as a whole: nothing sent through it arrives.
bool whatsapp_refuses_channel(const shared::ConnectorError& error);
// Whether the service refused the message for its chat (the chat does not let the account in): sent again,
// it would be refused again, whatever the error's kind.
bool whatsapp_chat_refuses(const shared::ConnectorError& error);
// Whether the message failed before it went out: the client had no open connection to the service.
bool whatsapp_not_sent(const shared::ConnectorError& error);
// Whether the client had no logged-in session to send through: no connection to the service yet, or the
// service's "not logged in" (a session that has not resumed its login). Sent again once the client has
// logged in again, the message goes.
bool whatsapp_not_logged_in(const shared::ConnectorError& error);
// Whether a failed send may still have reached the service whole: the connection ended, or no answer came,
// after the command went out.
bool whatsapp_send_outcome_unknown(const shared::ConnectorError& error);

}  // namespace tarvo::connector::im::whatsapp
