#pragma once
// One conversation as a zip archive in the exports folder: its conv.json, its messages as JSON lines and a
// small manifest of the build that wrote it. The archive is written in a folder of its own under
// "<exports>/tmp" and moved to its final name only once complete, so the exports folder never shows a
// half-written archive.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::runtime::exporting {

struct ConversationExportOptions {
  std::string app_version;
  std::string platform;      // "linux"
  std::string architecture;  // "x86_64"
};

struct ConversationExportResult {
  std::filesystem::path zip_path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
};

// <data home>/exports/conversations: one folder for the whole installation.
std::filesystem::path conversation_exports_dir(const std::filesystem::path& data_home);

// Builds the archive "tarvo-export-<local %Y%m%d-%H%M%S>-<8 hex digits>.zip" directly in `exports_dir`
// (created when missing). Failures: "load conversation <cause>", "load messages <cause>", the archive
// writer's text, "rename temp zip <cause>". The working folder is removed whatever the outcome. Blocking.
Result<ConversationExportResult> export_conversation_bundle(const std::filesystem::path& data_home,
                                                            const std::filesystem::path& exports_dir,
                                                            const storage::file_store::FileStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationExportOptions& options);

}  // namespace tarvo::runtime::exporting
