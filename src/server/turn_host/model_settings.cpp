/*
 * Builds the effective settings of a turn in layers: defaults, the stored map, the workspace's
 * settings, the decrypted key, the runtime's model override and last the reasoning mode. Later
 * layers overwrite earlier ones, so their order matters. Read failures fall back to an earlier
 * layer instead of reaching the caller. The loading functions run this off the I/O threads, and
 * the two converters at the end hand the result to the gateway and the summariser.
 */
#include "server/turn_host/model_settings.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/log_target.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_settings.h"

namespace tarvo::server::turn_host {

namespace {

// Looked up on each call, so a changed active account takes effect at the next resolve. The result
// can be null when root_store is, and both callers then stay with the defaults.
std::shared_ptr<storage::file_store::FileStore> settings_store(const ChatRuntime& runtime) {
  if (runtime.user_storage)
    if (auto active = runtime.user_storage->file_store()) return active;
  return runtime.root_store;
}

// A failed read becomes an empty map, which settings_of turns into the defaults.
storage::SettingsMap read_map_or_empty(const std::filesystem::path& root) {
  auto map = storage::read_app_settings_map(root);
  return map ? std::move(*map) : storage::SettingsMap{};
}

storage::AppSettings settings_of(const storage::SettingsMap& map) {
  return map.empty() ? storage::default_app_settings() : storage::app_settings_from_map(map);
}

// All three model names are replaced, so the override holds whichever of them is used later. " m1
// " sets each to "m1", a blank override changes nothing, and the key and endpoint stay as they
// were.
void apply_override(const ChatRuntime& runtime, storage::AppSettings& settings) {
  if (!runtime.model_override) return;
  const std::string trimmed(unicode::trim(*runtime.model_override));
  if (trimmed.empty()) return;
  settings.primary_model = trimmed;
  settings.cloud_model = trimmed;
  settings.custom_model_name = trimmed;
}

// The model choice both the provider settings and a model configuration carry, under the same names.
template <class Out>
void copy_model_choice(const ModelSettings& settings, Out& out) {
  // context_window is left out because the two callers take it from different places. A new model
  // field shared by both targets belongs here, or one of them would miss it.
  out.primary_model = settings.primary_model;
  out.primary_api_key = settings.primary_api_key;
  out.custom_model_endpoint = settings.custom_model_endpoint;
  out.custom_model_name = settings.custom_model_name;
  out.cloud_model = settings.cloud_model;
  out.cloud_model_type = settings.cloud_model_type;
  out.thinking_type = settings.thinking_type;
  out.thinking_budget_tokens = settings.thinking_budget_tokens;
  out.auto_model_routing = settings.auto_model_routing;
  out.cloud_gateway_mode =
      settings.cloud_gateway_mode ? storage::CloudGatewayMode::V2 : storage::CloudGatewayMode::Legacy;
}

}  // namespace

std::string decrypt_stored_api_key(const storage::SecureStorage& master_key, std::string_view stored) {
  // The colon is what marks a stored value as encrypted: "abc" is returned untouched, "a:b" goes
  // to decryption.
  if (stored.find(':') == std::string_view::npos) return std::string(stored);
  auto clear = storage::decrypt_string(master_key, stored);
  if (!clear) {
    TLOG_WARN(kChatRuntimeLogTarget, "[run_llm_step] Failed to decrypt API key (err={}), returning empty",
              clear.error().message());
    // An empty key is returned instead of the stored text, so ciphertext is never used as a key.
    return {};
  }
  return std::move(*clear);
}

std::string decrypt_api_key(const std::shared_ptr<const storage::SecureStorage>& master_key,
                            std::string_view stored) {
  // Without a master key even a text with ":" comes back unchanged.
  if (!master_key) return std::string(stored);
  return decrypt_stored_api_key(*master_key, stored);
}

// Unlike resolve_model_settings, this reads neither the workspace's settings nor a reasoning mode.
std::shared_ptr<const storage::AppSettings> resolve_app_settings(const ChatRuntime& runtime) {
  storage::AppSettings settings = storage::default_app_settings();
  if (auto store = settings_store(runtime)) settings = settings_of(read_map_or_empty(store->root()));
  if (runtime.master_key)
    settings.primary_api_key = decrypt_stored_api_key(*runtime.master_key, settings.primary_api_key);
  apply_override(runtime, settings);
  return std::make_shared<const storage::AppSettings>(std::move(settings));
}

ModelSettings resolve_model_settings(const ChatRuntime& runtime, const ChatRequest& request) {
  storage::AppSettings settings = storage::default_app_settings();
  if (auto store = settings_store(runtime)) {
    // Two reads are needed: the first map names the workspace path, and that path selects the
    // second map.
    const storage::SettingsMap first = read_map_or_empty(store->root());
    const storage::AppSettings first_settings = settings_of(first);
    const std::string workspace(unicode::trim(first_settings.workspace_path));
    storage::SettingsMap second = first;
    if (!workspace.empty()) {
      auto with_workspace = storage::file_store::read_workspace_settings(store->root(), workspace);
      // The second map replaces the first as a whole; if the read fails, the copy of the first
      // stays in force.
      if (with_workspace) second = std::move(*with_workspace);
    }
    settings = settings_of(second);
  }
  // Decrypted after the final map is chosen, since that map supplies the key. The result holds
  // clear text, so it must not be decrypted again further on.
  if (runtime.master_key)
    settings.primary_api_key = decrypt_stored_api_key(*runtime.master_key, settings.primary_api_key);
  apply_override(runtime, settings);
  // Applied last, so the turn's mode beats the stored thinking options. Auto changes the type and
  // keeps the stored budget; Deep also sets the model type and a budget of 8192; no mode leaves
  // everything as stored.
  if (request.reasoning_mode == ChatReasoningMode::Auto) {
    settings.thinking_type = "adaptive";
  } else if (request.reasoning_mode == ChatReasoningMode::Deep) {
    settings.cloud_model_type = "reasoner";
    settings.thinking_type = "enabled";
    settings.thinking_budget_tokens = 8192;
  }
  ModelSettings out;
  out.context_window = settings.context_window;
  out.primary_model = std::move(settings.primary_model);
  out.primary_api_key = std::move(settings.primary_api_key);
  out.custom_model_endpoint = std::move(settings.custom_model_endpoint);
  out.custom_model_name = std::move(settings.custom_model_name);
  out.cloud_model = std::move(settings.cloud_model);
  out.cloud_model_type = std::move(settings.cloud_model_type);
  out.thinking_type = std::move(settings.thinking_type);
  out.thinking_budget_tokens = settings.thinking_budget_tokens;
  out.auto_model_routing = settings.auto_model_routing;
  out.cloud_gateway_mode = settings.cloud_gateway_mode == storage::CloudGatewayMode::V2;
  return out;
}

async::Task<ModelSettings> load_model_settings(std::shared_ptr<ChatRuntime> runtime, ChatRequest request) {
  // File reads and the key's decryption stay off the I/O threads.
  auto resolve = [runtime, request = std::move(request)] {
    // The job owns its request and a shared reference to the runtime, so both outlive the wait on
    // the pool.
    return resolve_model_settings(*runtime, request);
  };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (resolved) co_return std::move(*resolved);
  co_return resolve_model_settings(*runtime, ChatRequest{});  // the pool refused the job: read it here
}

ChatRequest default_chat_request() {
  ChatRequest request;
  request.id = new_uuid_v4_text();
  return request;
}

// The request carries no reasoning mode, so the stored thinking options apply unchanged.
async::Task<ModelSettings> default_model_settings(std::shared_ptr<ChatRuntime> runtime) {
  co_return co_await load_model_settings(std::move(runtime), default_chat_request());
}

// Settings outside the model choice and the context window keep their defaults, not the user's
// stored values.
storage::AppSettings provider_config_from_model_settings(const ModelSettings& settings) {
  storage::AppSettings out = storage::default_app_settings();
  out.context_window = settings.context_window;
  copy_model_choice(settings, out);
  return out;
}

llm::ModelConfig summary_model_config(const ModelSettings& settings, std::optional<std::uint64_t> context_window) {
  llm::ModelConfig summary;
  // Comes from the argument, not from settings.context_window; passing none leaves the
  // summariser's window unset.
  summary.context_window = context_window;
  copy_model_choice(settings, summary);
  return summary;
}

}  // namespace tarvo::server::turn_host
