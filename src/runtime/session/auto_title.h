#pragma once
// New conversations and their automatic titles. A conversation starts as "新对话"; after a turn the chat
// runtime starts one title task per conversation at a time, which asks a model for a short title from the
// first user message, rejects empty, generic and multi-line answers, stores the title and announces it
// (ConversationTitleUpdated, the UI's "conversation:title-updated"). Every failure keeps the default title
// and is only logged; the conversation leaves the running set in every outcome.
//
//   auto tasks = std::make_shared<RunningTitleTasks>();
//   start_auto_title_if_eligible(TitleTaskInput{conv, run, repo, model, tasks, bus}, executor);
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/gateway.h"
#include "runtime/events/event_bus.h"
#include "storage/app_settings.h"
#include "storage/file_store/conversation_repository.h"

namespace tarvo::runtime::session {

inline constexpr const char* kDefaultConversationTitle = "新对话";
inline constexpr std::size_t kTitleInputMaxChars = 500;
inline constexpr std::size_t kTitleMaxWeight = 32;

// The system prompt of the title request.
extern const char* const kTitlePrompt;

// The model behind the title request: one non-streamed completion without tools.
class TitleModelClient {
 public:
  virtual ~TitleModelClient() = default;
  virtual async::Task<Result<std::string>> complete(std::string system_prompt, std::string user_text) = 0;
};

// The model gateway's complete_message with the settings current at each call.
class GatewayTitleModelClient final : public TitleModelClient {
 public:
  GatewayTitleModelClient(std::shared_ptr<const llm::LlmGateway> gateway,
                          std::function<storage::AppSettings()> settings)
      : gateway_(std::move(gateway)), settings_(std::move(settings)) {}
  async::Task<Result<std::string>> complete(std::string system_prompt, std::string user_text) override;

 private:
  std::shared_ptr<const llm::LlmGateway> gateway_;
  std::function<storage::AppSettings()> settings_;
};

// The conversations with a title task running.
struct RunningTitleTasks {
  std::mutex mutex;
  std::set<std::string> ids;
};

struct TitleTaskInput {
  std::string conversation_id;
  std::string run_id;  // of the turn after which the task started
  std::shared_ptr<storage::file_store::ConversationRepository> storage;
  std::shared_ptr<TitleModelClient> model;
  std::shared_ptr<RunningTitleTasks> running;
  events::EventBus bus;
};

// A new conversation with a fresh UUID and the title "新对话"; the repository's error text otherwise.
async::Task<Result<std::string>> create_conversation(
    std::shared_ptr<storage::file_store::ConversationRepository> repository);

// Trimmed (White_Space); empty for an answer of several lines; cut to a weighted length of 32 (ASCII 1,
// any other character 2).
std::string clean_generated_title(std::string_view answer);
// One of the seven generic titles, after trimming and Unicode lower-casing.
bool is_generic_title(std::string_view title);
// The text a user message (its "content") gives the title request; blank when it gives none.
std::string title_input_from_content(const nlohmann::json& content);

// The title work: none when the conversation is gone, has another title, has no usable user message, or
// the model's answer is refused or failed (logged).
async::Task<Result<std::optional<std::pair<std::string, std::string>>>> generate_conversation_title(
    std::string conversation_id, std::shared_ptr<storage::file_store::ConversationRepository> storage,
    std::shared_ptr<TitleModelClient> model);

async::Task<Result<std::pair<std::string, std::string>>> conversation_title_update(
    std::shared_ptr<storage::file_store::ConversationRepository> storage, std::string conversation_id,
    std::string title);

// The task itself; never fails, and takes the conversation out of the running set at its end.
async::Task<void> auto_title_task(TitleTaskInput input);

// The check after a turn: the conversation's title is exactly "新对话", it has a user message, and no title
// task of it runs. Then its id joins the running set and the task is spawned on `executor`. True when a
// task was started. A failed read is logged ("[auto-title] eligibility check failed: ...").
async::Task<bool> start_auto_title_if_eligible(TitleTaskInput input, async::Executor executor);

}  // namespace tarvo::runtime::session
