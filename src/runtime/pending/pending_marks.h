#pragma once
// The folder that names every session whose pending.json holds items: one empty file per session, made
// durably before such a file is written and removed once it is dropped. A start reads this one small folder
// instead of every conversation's; ".scanned" in it says the folder is whole (a home from before the folder
// existed is scanned once, at its first start, and the folder laid from what the scan found). Blocking.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::runtime::pending {

inline constexpr const char* kPendingMarksScannedName = ".scanned";

// Names `session_id` in `folder` (made when missing) and syncs the folder when the name is new.
Status mark_pending_session(const std::filesystem::path& folder, const std::string& session_id);

// Takes the name away; a missing name or folder is no error (a name left behind only costs a read).
void unmark_pending_session(const std::filesystem::path& folder, const std::string& session_id);

// Whether the folder names every session with a queue on file.
bool pending_marks_complete(const std::filesystem::path& folder);

// Marks the folder whole, durably, after a scan laid it.
Status set_pending_marks_complete(const std::filesystem::path& folder);

// The named sessions, in listing order (dot names left out).
Result<std::vector<std::string>> marked_pending_sessions(const std::filesystem::path& folder);

}  // namespace tarvo::runtime::pending
