#pragma once
// The housekeeping of every start: old clipboard files, run locks of turns that died with the previous
// process, uploaded files no conversation references any more, and the keep-awake state. Each task logs
// and gives up on its own failure; none can stop the start. All are blocking.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::storage {
class CurrentUserStorage;
}
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

class PowerAssertionState;

inline constexpr std::chrono::seconds kClipboardMaxAge{604'800};
inline constexpr std::uint64_t kStaleRunLockSeconds = 86'400;

// <root>/tmp/clipboard.
std::filesystem::path clipboard_temp_dir(const std::filesystem::path& root);

// Removes the plain files of the clipboard folder last written before `now` - 7 days; folders and links
// stay, nothing is entered, failures are skipped silently. Answers how many went.
std::size_t clean_clipboard_temp_dir(
    const std::filesystem::path& data_home,
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Removes the working folders (and files) that a piece of work makes for itself and removes again on every
// way out, so that what is there at a start was left by a process that was killed: the conversation
// exports' staging folders and temporary archives (everything in `exports/conversations/tmp`), and in the
// data home's `tmp` the share packages' folders ("conversation-share-..."), the skill shares', imports' and
// marketplace previews' folders. Run before anything of this process can make one (the data home has one
// owner), whatever the last stop was. Links are removed as links; other names stay. Answers how many went.
std::size_t clean_staging_folders(const std::filesystem::path& data_home);

// At most `max_bytes` bytes of `text`, never cut inside a UTF-8 character.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Removes the run locks under <store root>/conversations that an earlier process left (corrupted, of
// another session, or older than a day) and answers how many were marked orphaned. Locks last written at
// or after `written_before` are this process's and stay: the walk runs while runs already start.
std::size_t clean_orphaned_run_locks(
    const std::filesystem::path& store_root, std::string_view session_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::filesystem::file_time_type written_before = std::filesystem::file_time_type::max());

// Removes the files under <data home>/uploads that no file index of the data home's stores names (the
// data-home store and every users/<scope> root) and that were last written before `written_before`. Any
// listing or index read failure deletes nothing. Answers how many were removed.
// The sweep runs while the server already accepts uploads: a file written since the start may not be in an
// index yet, so only files older than the process go; a run that records its files meanwhile waits for it.
// Until one start has done so (noted in the migration state), the uploads that stored messages and queued
// items name are first recorded in their conversations' file indexes, through `open_stores` for the roots
// they serve: a home written before attachments were recorded keeps them.
// `removed`, when given, gets the full path of each file removed (a page may still show one as a chip).
std::size_t clean_orphaned_uploads(
    const std::filesystem::path& data_home,
    std::filesystem::file_time_type written_before = std::filesystem::file_time_type::max(),
    const std::vector<std::shared_ptr<storage::file_store::FileStore>>& open_stores = {},
    std::vector<std::filesystem::path>* removed_paths = nullptr);

// The page's event for those files: "uploads:removed" with {"paths": [full path, ...]}.
inline constexpr const char* kUploadsRemovedEvent = "uploads:removed";

// <data home>/clean-stop: left by a process that stopped in order holding no run lock, so that the next
// start need not look into every conversation folder for run locks and temporaries of interrupted writes
// (on a long-used home, tens of thousands of folders). Taken away at the start, before anything can write
// a lock, so that a process that dies leaves none.
std::filesystem::path clean_stop_record_path(const std::filesystem::path& data_home);
// Removes the record (and puts the removal on the disk); true when it was there and is gone.
bool take_clean_stop_record(const std::filesystem::path& data_home);
// Leaves the record when no run lock this process wrote is still held; a failure is logged.
void record_clean_stop(const std::filesystem::path& data_home);

// Whether the machine should stay awake: imChannelKeepAwakeEnabled of the active user's stored settings;
// off with nobody signed in or settings that cannot be read.
bool stored_keep_awake(const storage::CurrentUserStorage& user_storage);

// Hands stored_keep_awake to the keep-awake worker; a failure is logged.
void restore_keep_awake(PowerAssertionState& worker, const storage::CurrentUserStorage& user_storage);

}  // namespace tarvo::web_api
