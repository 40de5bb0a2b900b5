#pragma once
// Where the pending queue finds conversations on disk: the folder that holds a session's pending.json,
// whether the session is archived, and the folder of all conversation folders. The application's
// implementation follows the signed-in account; tests hand in their own folders.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tarvo::storage {
class ConversationDirResolver;
}

namespace tarvo::runtime::pending {

class PendingSessionDirectory {
 public:
  virtual ~PendingSessionDirectory() = default;
  // The session's folder, created when missing; none when nobody is signed in or it cannot be made.
  virtual std::optional<std::filesystem::path> session_dir(const std::string& session_id) const = 0;
  // True when nobody is signed in or conv.json says archived; a missing or unreadable conv.json is not.
  virtual bool is_archived(const std::string& session_id) const = 0;
  // Why no conversation can be looked up now (nobody is signed in), in Chinese; none when they can.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
  // The conversations folder of the signed-in account (of the anonymous scope when nobody is).
  virtual std::filesystem::path store_root() const = 0;
  // The folder that names the sessions with a queue on file (see pending_marks.h); none where a store keeps
  // no such folder, and the start then reads every session's folder.
  virtual std::optional<std::filesystem::path> queue_marks_dir() const { return std::nullopt; }
};

// The session's folder when it exists already (never made); none otherwise. Blocking.
std::optional<std::filesystem::path> existing_session_dir(const PendingSessionDirectory& directory,
                                                          const std::string& session_id);

// Which of `wanted` are ids of messages stored in the session's messages.jsonl (unreadable lines skipped);
// empty when the file is missing or nothing is wanted. The log is read from its end and only as far back as
// needed: until every wanted id is found, or past the first message created before `since` (a message
// stored for an item queued at some moment is newer than it). Blocking.
std::set<std::string> stored_message_ids(const PendingSessionDirectory& directory, const std::string& session_id,
                                         const std::set<std::string>& wanted,
                                         std::optional<std::chrono::system_clock::time_point> since);

// The id a turn stores an accepted message under: "msg-" and the run (or queued item) id.
std::string stored_user_message_id(const std::string& item_id);

// The account-following implementation over the web API's conversation folder resolver. The calls read and
// create folders: call them off the I/O threads.
std::shared_ptr<PendingSessionDirectory> account_pending_directory(
    std::shared_ptr<const storage::ConversationDirResolver> resolver);

}  // namespace tarvo::runtime::pending
