#pragma once
// A start the desktop host cannot complete (another process holds the data home, a set-up step failed) is
// shown where a user who started it from a menu looks: a dialog of its own, in Chinese, as well as the line
// on standard error and in the log.
#include <filesystem>
#include <string>

#include "platform/folder_owner_lock.h"

namespace tarvo::desktop_host {

// The dialog's title.
inline constexpr const char* kStartFailureTitle = "Tarvo 无法启动";

// The dialog's text for a data home held by another process: the folder, the holder and what to do.
std::string data_home_in_use_message(const std::filesystem::path& folder, const platform::FolderOwner& holder);
// The dialog's text for a set-up that failed: what happened and what to do; the raw text goes below it.
std::string setup_failed_message();

// The line of a start whose per-user instance check failed (`why`: the system's words), in Chinese and
// English, saying what to do.
std::string single_instance_failed_text(const std::filesystem::path& instance_folder, const std::string& why);

// Shows the dialog (`details`: the raw text, in small print below) when a display is there and waits for the
// user to close it; without a display, or when it cannot be shown, nothing more than a log line.
void show_start_failure(const std::string& message, const std::string& details);

}  // namespace tarvo::desktop_host
