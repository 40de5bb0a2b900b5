#pragma once
// Which model a turn talks to, with which key, endpoint and reasoning options: the active user's settings,
// the workspace's own model, the runtime's model override and the turn's reasoning mode. Also the
// effective application settings of a turn, and the clear text of a stored API key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "llm/compact_summary_client.h"
#include "storage/app_settings.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::server::turn_host {

struct ChatRuntime;

struct ModelSettings {
  std::optional<std::uint64_t> context_window;
  std::string primary_model;
  std::string primary_api_key;
  std::string custom_model_endpoint;
  std::string custom_model_name;
  std::string cloud_model;
  std::string cloud_model_type;
  std::string thinking_type;
  std::uint32_t thinking_budget_tokens = 0;
  bool auto_model_routing = false;
  bool cloud_gateway_mode = true;

  bool operator==(const ModelSettings&) const = default;
};

enum class ChatReasoningMode { Auto, Deep };

// One chat turn's request as the host operations read it.
struct ChatRequest {
  std::string id;
  std::string conversation_id;
  std::string message;
  std::vector<nlohmann::json> attachments;
  std::optional<ChatReasoningMode> reasoning_mode;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> persona_id;
  // The digital employee the turn runs as; none: the agenda tools stay out of its tool list.
  std::optional<std::string> employee_id;
};

// A request in which everything is empty except a fresh UUID as its identifier.
ChatRequest default_chat_request();

// The stored key in clear: a text with ":" is decrypted (empty, with a warning, when that fails); any other
// text is returned as it is.
std::string decrypt_stored_api_key(const storage::SecureStorage& master_key, std::string_view stored);
// The same, also for no key at all (then nothing is decrypted).
std::string decrypt_api_key(const std::shared_ptr<const storage::SecureStorage>& master_key,
                            std::string_view stored);

// The settings of the active user's store (else the runtime's own store), key in clear, override applied.
std::shared_ptr<const storage::AppSettings> resolve_app_settings(const ChatRuntime& runtime);

// Never fails: unreadable settings give the defaults.
ModelSettings resolve_model_settings(const ChatRuntime& runtime, const ChatRequest& request);
async::Task<ModelSettings> load_model_settings(std::shared_ptr<ChatRuntime> runtime, ChatRequest request);
// load_model_settings of an empty request with a fresh identifier.
async::Task<ModelSettings> default_model_settings(std::shared_ptr<ChatRuntime> runtime);

// The gateway's settings for a step: the model settings over the defaults, gateway mode V2.
storage::AppSettings provider_config_from_model_settings(const ModelSettings& settings);

// The summariser's model: the settings' models, key, endpoint, thinking and gateway mode, with `context_window`.
llm::ModelConfig summary_model_config(const ModelSettings& settings, std::optional<std::uint64_t> context_window);

}  // namespace tarvo::server::turn_host
