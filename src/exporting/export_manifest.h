#pragma once
// manifest.json of an export archive: when and by which build the export was made, of which conversation,
// how the two log excerpts went, and every staged file with its size, manifest.json itself included. Since
// it lists its own size, it is written again until the listing no longer changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::exporting {

// The outcome of one log excerpt (export_log_excerpt), as the manifest lists it.
struct ExportLogEntry {
  std::string name;  // "raw/vostrand.log" or "raw/gate.log"
  std::string source_path;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> modified_at;
  bool included = false;
  std::optional<std::string> error;
  bool operator==(const ExportLogEntry&) const = default;
};

struct ExportFileEntry {
  std::string name;  // relative to the staging folder, "/" between the parts
  std::uint64_t size_bytes = 0;
  bool operator==(const ExportFileEntry&) const = default;
};

struct ExportManifestApp {
  std::string name = "Tarvel";
  std::string version;
  std::string platform;
  std::string arch;
};

struct ExportManifestConversation {
  std::string id;
  std::string title;
  std::optional<std::string> workspace_name;
  std::optional<std::string> workspace_path;
  std::string updated_at;
};

struct ExportManifest {
  int schema_version = 1;
  std::string exported_at;
  ExportManifestApp app;
  ExportManifestConversation conversation;
  std::vector<ExportLogEntry> logs;  // the application log's entry first
  std::vector<ExportFileEntry> files;
};

// Every file under the staging folder (folders give none), in walk order; the first folder or size that
// cannot be read ends it.
Result<std::vector<ExportFileEntry>> list_staged_files(const std::filesystem::path& staging);

// The pretty JSON text: members in their declared order, absent values as null, two-space indentation.
std::string export_manifest_json(const ExportManifest& manifest);

// Writes staging/manifest.json with "files" filled from the folder (sorted by name, byte order) until the
// text stops changing, at most 8 times.
Status write_export_manifest(const std::filesystem::path& staging, ExportManifest manifest);

}  // namespace tarvo::exporting
