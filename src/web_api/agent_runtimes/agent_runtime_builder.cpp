#include <optional>
#include <utility>

#include "agent_runtime/agent_runtime.h"
#include "common/cancel_token.h"
#include "common/async/task.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "runtime/run/run_registry.h"
#include "storage/current_user_storage.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_runtime_emitter.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_slots.h"

namespace tarvo::web_api {

AgentRuntimeBuilder default_agent_runtime_builder() {
  return [](AgentRuntimeBuild build) -> async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>> {
    agent_runtime::AgentRuntimeRequest request;
    request.workspace =
        build.authorized_workspaces.empty() ? std::filesystem::path() : build.authorized_workspaces[0];
    request.conversation_id = build.conversation_id;
    request.variant_flag = build.flag ? 1 : 0;
    if (build.emitter) {
      // The runtime's UI events go out through the account's emitter.
      request.event_observer = std::make_shared<const agent_runtime::UiEventCallback>(
          [emitter = build.emitter](const std::string& name, const nlohmann::json& payload) {
            (*emitter)(name, payload);
          });
    }
    request.agent_services = build.services;
    request.account = build.account;
    if (build.state) {
      request.tool_registry = core(*build.state).boot.tool_registry;
      request.runtime_manager = runtime_slots(*build.state).runtime_manager;
      request.auth_manager = core(*build.state).boot.auth;
      request.run_registry = agent_slots(*build.state).run_registry;
      // The session keys of the account whose folder the runtime writes to are the gateway's credential
      // (its turns' side calls too: none goes out under the next account's key), and its model calls link
      // to the run the start registered, so a stop cancels the stream. Linking never registers a second run.
      if (const auto& auth = core(*build.state).boot.auth) {
        auto gateway = std::make_shared<llm::LlmGateway>();
        std::optional<storage::UserKey> owner;
        std::optional<CancelToken> leaving;
        if (build.account) {
          owner = build.account->key();
          leaving = build.account->leaving();
        } else if (const auto& users = core(*build.state).user_storage) {
          owner = users->current_user_key();
        }
        gateway->auth = owner ? llm::account_session_keys(auth, owner->tenant_id, owner->user_id, std::move(leaving))
                              : llm::auth_session_keys(auth);
        gateway->run_registry = agent_slots(*build.state).run_registry;
        request.gateway = std::move(gateway);
      }
    }
    co_return co_await agent_runtime::bootstrap_agent_runtime(std::move(request));
  };
}

}  // namespace tarvo::web_api
