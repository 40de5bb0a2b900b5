#pragma once
// A user message posted to a conversation, whoever posts it (the browser, a schedule's firing): checked,
// turned into a queued message under its run id and offered to the conversation's pending queue, which
// keeps it while the conversation is busy or hands it back to be started at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "runtime/run/permission_mode.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;

struct CreateRunRequest {
  std::string content;
  std::vector<nlohmann::json> attachments;
  std::optional<nlohmann::json> permission_mode;
  std::optional<std::string> agent_name;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> reasoning_mode;

  static auto json_record() {
    using tarvo::field;
    using R = CreateRunRequest;
    return tarvo::record("CreateRunRequest", field("content", &R::content),
                         field("attachments", &R::attachments).or_default(),
                         field("permissionMode", &R::permission_mode), field("agentName", &R::agent_name),
                         field("clientMessageId", &R::client_message_id),
                         field("reasoningMode", &R::reasoning_mode))
        .accept_array();
  }
};

// The run body: the conversation from the path, the request as posted, whether it came through remote access.
struct RunBody {
  std::string conversation_id;
  CreateRunRequest request;
  bool remote_access = false;
  // A JSON caller's attachments that are no list: refused by the attachment reader in its turn.
  std::optional<nlohmann::json> unread_attachments = std::nullopt;
  // The digital employee the turn runs as (a schedule's organizer); never read from a posted body.
  std::optional<std::string> employee_id = std::nullopt;
  // The laxest mode the turn may run in (a firing of an item a model's turn made: that turn's mode); never
  // read from a posted body.
  std::optional<runtime::run::PermissionMode> mode_cap = std::nullopt;
};

// -> {"conversationId", "runId", "status": "running" | "queued"}. The route hands its typed body in whole;
// it enters the run entry as a browser's run.
async::Task<ApiResult<nlohmann::json>> create_conversation_run(std::shared_ptr<WebApiState> state, RunBody body);
// The checks, the queue item and its start or queueing under `run_id` (the run entry's part for a posted
// message). -> the answer above.
// `account`: the account the run began for (none: the one signed in now).
async::Task<ApiResult<nlohmann::json>> create_conversation_run_as(
    std::shared_ptr<WebApiState> state, RunBody body, std::string run_id,
    std::shared_ptr<const storage::AccountHandle> account = nullptr);

// The mode a run gets when its request names none: "fullAccess" when the settings of the run's account's
// store (none: the active store) say exactly that (or cannot be read), else "default". Blocking.
runtime::run::PermissionMode default_run_permission_mode(const WebApiState& state,
                                                         const storage::AccountHandle* account = nullptr);

}  // namespace tarvo::web_api
