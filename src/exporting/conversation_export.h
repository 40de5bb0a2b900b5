#pragma once
// One conversation as a zip archive in the exports folder, to keep or hand to support: a page that reads like
// the chat (with a raw-text switch), a diagnostics summary, the raw stored messages, this conversation's
// telemetry lines and the recent warnings and errors, the last day of the application and gateway logs, a
// README and a manifest that lists every file, itself included. Everything is staged in a folder of its own
// under "<exports>/tmp", zipped into a temporary file beside it and moved to its final name only once
// complete, so the exports folder never shows a half-written archive.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::exporting {

struct ConversationExportOptions {
  std::string app_version;
  std::string platform;      // "linux"
  std::string architecture;  // "x86_64"
  // Where the daily application logs are: empty for the running logger's folder (the data home's logs
  // when there is no logger).
  std::filesystem::path app_logs_dir{};
  // The exporting account (as its lines name it; "" for nobody): the log excerpts carry its lines and the
  // lines of no account, never another account's.
  std::string account{};
};

struct ConversationExportResult {
  std::filesystem::path zip_path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
};

// <data home>/exports/conversations: one folder for the whole installation.
std::filesystem::path conversation_exports_dir(const std::filesystem::path& data_home);

// Builds the archive "tarvo-export-<local %Y%m%d-%H%M%S>-<8 hex digits>.zip" in `exports_dir` (created
// when missing, after the conversation has been read). Failures, as the outer message with the cause
// chained: "load conversation <id>", "load messages <id>", the file system's or the zip writer's text,
// "create temp zip <path>", "rename temp zip <tmp> to <dest>". Log and telemetry problems never fail it.
// The staging folder is removed whatever the outcome. Blocking.
Result<ConversationExportResult> export_conversation_bundle(const std::filesystem::path& data_home,
                                                            const std::filesystem::path& exports_dir,
                                                            const storage::file_store::FileStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationExportOptions& options);

}  // namespace tarvo::exporting
