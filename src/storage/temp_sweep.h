#pragma once
// Temporaries that write_atomic leaves when the process dies between creating and renaming them
// ("<name>.tmp." + 32 lower-case hex digits), and the fixed-name ones of the whole-file writes that keep a
// backup ("conv.json.tmp", "pending.json.tmp", ...). Swept at every start from the folders the system owns.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvo::storage {

// True for exactly the temporary names of write_atomic.
bool is_atomic_temporary_name(std::string_view name);
// True for the fixed temporary names of the store's files written with a backup: conv.json, file_index.json,
// pending.json, index.json, config.json and state.json (the migrations' record), each followed by ".tmp";
// and of the files replaced whole through a name of their own: "cloud_auth.tmp" (the cloud login),
// "pending-pairings.json.tmp" (a chat platform's pairings), "skill-share-history.json.tmp",
// "permissions.json.tmp", "last-run-failure.json.tmp" (the cloud sync's) and ".diag-watermark.json.tmp" (the
// diagnostics upload's, beside the logs).
bool is_fixed_temporary_name(std::string_view name);
// True for the temporary of a channel's configuration: ".config.json." + process id + "." + nanoseconds +
// ".tmp", both numbers decimal.
bool is_channel_config_temporary_name(std::string_view name);
// True for the names earlier versions' own writers gave their temporaries in the folders they write in (the
// profile pictures, the chat platforms' downloads, the channels): a hidden name ending in ".tmp"
// (".<uuid>.tmp", ".<stored name>.tmp") or ".tmp_" and a uuid. Swept in those folders only.
bool is_hand_made_temporary_name(std::string_view name);

// The list, in the data home's `global` folder, of the folders below the data home that atomic writes
// (write_atomic, write_replacing) have gone to: each writer notes its folder there before its first
// temporary, one relative path a line, and the sweep looks into every folder listed.
inline constexpr std::string_view kWriterFoldersFile = "global/atomic_write_folders";
// Whether a folder relative to the data home may be listed (and swept): below it, not the data home itself,
// no ".." and not a conversation folder (those are swept one by one).
bool is_listable_writer_folder(const std::filesystem::path& relative);
// The folders listed, those that may be listed only; none when there is no list.
std::vector<std::filesystem::path> read_writer_folders(const std::filesystem::path& data_home);

// Removes regular files of those names last written at least `min_age` before `now` from the data
// home's own folders: the data home and `crypto`, all of `global`, and in every store root (the data home
// and each account folder of `users`) the root itself, all of `cloud-storage`, `turn_stages` and each
// conversation folder (not the user files below it), and the "<name>.json.tmp" files of its `personas`
// folder, of all of its `employees` folder and of its `agenda`/`items` folder; the channel configurations'
// temporaries wherever it looks, and the hand-made temporaries of earlier versions in each store root's
// `profile/avatars`, `channels` and `shared/cache/file-preview` (the document previews) and in the data
// home's `tmp/<platform>_downloads`; every ".tmp" name of the folders only one writer writes in: the task
// lists (each store root's `tasks`, each conversation's and each of its teams' `tasks`), the sync bases of
// `cloud-storage/bases`, the data home's template caches, `global/updater` and `crypto`; and every folder
// of the writers' list. Links are never followed; user workspaces are never entered. Answers how many were
// removed; failures are logged and skipped. With `conversation_folders` false the folders of the conversations are left out (the
// previous process stopped in order, so no write of theirs was cut short).
// `young`, when given, gets each temporary of those names left for being younger than `min_age`, with its
// last write time: a caller that knows when no writer of its own runs any more (a clean stop) removes those
// still unchanged with remove_unchanged_temporaries, so that a start after that stop need not look again.
struct YoungTemporary {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
};
std::size_t sweep_atomic_temporaries(
    const std::filesystem::path& data_home, std::chrono::seconds min_age = std::chrono::minutes(1),
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now(),
    bool conversation_folders = true, std::vector<YoungTemporary>* young = nullptr);

// Removes each of `temporaries` that is still a plain file last written when it was seen (a writer that
// used the name since has replaced or rewritten it). Answers how many went.
std::size_t remove_unchanged_temporaries(const std::vector<YoungTemporary>& temporaries);

// The same for the folder of the logs, outside the data home: the log root and its `logs` folder, where the
// diagnostics upload keeps its watermark. Answers how many were removed.
std::size_t sweep_log_temporaries(const std::filesystem::path& log_root,
                                  std::chrono::seconds min_age = std::chrono::minutes(1),
                                  std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace tarvo::storage
