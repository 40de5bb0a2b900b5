#pragma once
// The conversation artifact backfill, run once per local scan before the artifact items are listed: for at
// most 50 conversations not yet done it links file entries to the messages that list them, checks that the
// answers' local links still resolve, indexes trusted legacy artifacts, and marks the conversation done (or
// pending, tried again at most once an hour).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

inline constexpr std::size_t kBackfillConversationsPerCall = 50;
inline constexpr std::uint64_t kBackfillRetryWindowMs = 3600000;

// An unsigned decimal with one optional "+", after trimming white space; none for anything else.
std::optional<std::uint64_t> parse_retry_time(std::string_view text);

// Whether a retry file's text names an attempt less than the retry window before `now` (a later time counts
// as no time passed); text that does not parse never holds a conversation back.
bool backfill_retry_pending(std::string_view retry_text, std::int64_t now);

// Entries linked plus entries created.
Result<std::uint64_t> sync_conversation_artifacts(storage::file_store::FileStore& store,
                                                  const std::filesystem::path& data_home,
                                                  const std::set<std::string>& busy_conversation_ids);

}  // namespace tarvo::server::cloud_sync
