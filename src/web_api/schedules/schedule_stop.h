#pragma once
// Stopping a conversation also closes the schedule firings it carries: its session is stopped, then every
// "running" occurrence of that conversation, in every agenda item of the signed-in user, gets a "failed"
// line with the stop reason.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agenda/agenda_store.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// One scan of the month files under the store's lock; every closed line gets the same finishedAt. Blocking.
Status fail_conversation_occurrences(const runtime::agenda::AgendaStore& store, const std::string& conversation_id,
                                     const std::string& reason);

// {"conversationId": text} -> null; later problems are logged, never answered.
async::Task<ApiResult<nlohmann::json>> stop_conversation_agenda_occurrences(std::shared_ptr<WebApiState> state,
                                                                            nlohmann::json args);

}  // namespace tarvo::web_api
