#pragma once
// Conversations as a plain directory of ids and titles.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {

struct ConversationRecord {
  std::string id;
  std::optional<std::string> title;
  bool operator==(const ConversationRecord&) const = default;
};

class ConversationDirectory {
 public:
  virtual ~ConversationDirectory() = default;

  // The id with the listed title; no title (and no failure) for an unknown or archived id.
  virtual Result<ConversationRecord> describe_conversation(std::string_view id) = 0;
  // Retitles when the record has a title; a record without one changes nothing.
  virtual Status save_conversation(ConversationRecord record) = 0;
};

}  // namespace tarvo::storage::file_store
