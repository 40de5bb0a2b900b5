#pragma once
// The application state's slice of conversations: the manual compactions under way with the threshold
// override they use, and the conversation list's repair bookkeeping.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/async/semaphore.h"

namespace tarvo::web_api {

struct WebApiState;

// Conversations whose manual compaction is under way; locked only for one look-up or change, never across
// an await, so a dropped request can release its entry from a destructor.
struct CompactingConversations {
  std::mutex mutex;
  std::set<std::string> ids;  // guarded by `mutex`
};

struct ConversationSlots {
  std::shared_ptr<CompactingConversations> compacting_conversations =
      std::make_shared<CompactingConversations>();
  // TARVO_AUTOCOMPACT_THRESHOLD_CHARS as the start read it: the manual compaction's threshold override.
  std::optional<std::uint64_t> autocompact_threshold_override{};
  // The conversation list's repair: the scope generation whose identity pass last completed (0 at start)
  // and the one permit that keeps two identity passes from running at once.
  std::shared_ptr<std::atomic<std::uint64_t>> repaired_scope_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<async::Semaphore> conversation_repair_gate = std::make_shared<async::Semaphore>(1);
};

ConversationSlots& conversation_slots(WebApiState& state);
const ConversationSlots& conversation_slots(const WebApiState& state);

}  // namespace tarvo::web_api
