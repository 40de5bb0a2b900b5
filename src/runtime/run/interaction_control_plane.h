#pragma once
// The table of user interactions a tool waits for (the questions of AskUserQuestion and the like). The turn
// registers one and awaits the receiver; the web API's submit and cancel routes and the IM answer path
// resolve it; stopping a session cancels all of its conversation's. Each id is answered at most once:
// whoever removes the entry first wins. Answers are sent after the table lock is released.
//
//   auto rx = plane->register_pending_interaction(request);               // Result<receiver>
//   Result<InteractionAnswer> answer = co_await rx->receive();
//   plane->resolve_pending_interaction("q-1", interaction_answer::Submit{{"choice", 2}});  // elsewhere
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/oneshot_sender.h"
#include "common/result.h"

namespace tarvo::runtime::run {

// An interaction as the tool raised it.
struct InteractionRequest {
  std::string interaction_id;
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string kind;        // e.g. "askUserQuestion"
  nlohmann::json payload;  // what the front end shows
  bool operator==(const InteractionRequest&) const = default;
};

namespace interaction_answer {
struct Submit {
  nlohmann::json value;
  bool operator==(const Submit&) const = default;
};
struct Cancel {
  std::string reason;
  bool operator==(const Cancel&) const = default;
};
}  // namespace interaction_answer
using InteractionAnswer = std::variant<interaction_answer::Submit, interaction_answer::Cancel>;
using InteractionAnswerReceiver = async::OneshotReceiver<InteractionAnswer>;

inline constexpr const char* kSessionStoppedInteractionMessage =
    "Interaction request cancelled because the session was stopped.";

class InteractionControlPlane {
 public:
  // Diagnostics go to <data_home>/logs/metrics.jsonl; without one, to the registered data home (the data
  // home as found when none is registered).
  explicit InteractionControlPlane(std::optional<std::filesystem::path> data_home = std::nullopt);

  // "pending interaction already exists for id: {}" without touching the existing entry.
  Result<InteractionAnswerReceiver> register_pending_interaction(InteractionRequest request);
  // "pending interaction not found: {}"; "receiver dropped for interaction: {}" when the waiting turn has
  // ended (the entry stays removed and the diagnostic is written).
  Status resolve_pending_interaction(const std::string& interaction_id, InteractionAnswer answer);
  // Cancels every interaction of the conversation with `reason`; answers how many waiters received it
  // (waiters that are gone are skipped).
  std::size_t cancel_conversation_interactions(const std::string& conversation_id, const std::string& reason);
  // The same, answering both how many entries it removed (gone waiters included) and how many waiters got
  // the cancel.
  struct CancelCounts {
    std::size_t removed = 0;
    std::size_t delivered = 0;
  };
  CancelCounts cancel_conversation_interactions_counted(const std::string& conversation_id,
                                                        const std::string& reason);
  std::size_t count_conversation_interactions(const std::string& conversation_id) const;
  std::vector<InteractionRequest> list_conversation_interactions(const std::string& conversation_id) const;
  std::optional<InteractionRequest> get_pending_interaction(const std::string& interaction_id) const;
  bool has_pending_interaction(const std::string& interaction_id) const;

 private:
  struct Entry {
    InteractionRequest request;
    async::OneshotSender<InteractionAnswer> sender;
  };
  std::filesystem::path metrics_home() const;

  std::optional<std::filesystem::path> data_home_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarvo::runtime::run
