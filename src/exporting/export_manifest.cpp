/*
 * Builds the JSON description of a staging folder and stores it inside that same folder.
 * write_export_manifest drives the rest: each pass lists the folder anew, sorts the listing into
 * its own copy of the manifest, turns that into text and writes it. The written file is part of
 * the next listing, so the text depends on its own length, and passes repeat until two in a row
 * give the same text.
 */
#include "exporting/export_manifest.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "exporting/export_files.h"

namespace tarvo::exporting {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kMaxManifestWrites = 8;

// Keeps the key present when there is no value. An optional that holds 0 or an empty string still
// gives that value, not null.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

Result<std::vector<ExportFileEntry>> list_staged_files(const fs::path& staging) {
  std::vector<ExportFileEntry> out;
  auto listed =
      for_each_staged_file(staging, [&out](const fs::path& path, const std::string& name) -> Status {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // On error file_size returns a meaningless maximum value, so ec has to be tested before
        // the entry is stored.
        if (ec) return fail(path.string() + ": " + ec.message());
        out.push_back({name, size});
        return {};
      });
  if (!listed) return tl::unexpected(listed.error());
  return out;
}

std::string export_manifest_json(const ExportManifest& m) {
  // array() makes an empty list print as [], where a default-constructed value would print as
  // null.
  ordered_json logs = ordered_json::array();
  for (const auto& e : m.logs)
    logs.push_back(ordered_json{{"name", e.name},
                                {"sourcePath", e.source_path},
                                {"sizeBytes", or_null(e.size_bytes)},
                                {"modifiedAt", or_null(e.modified_at)},
                                {"included", e.included},
                                {"error", or_null(e.error)}});
  ordered_json files = ordered_json::array();
  for (const auto& f : m.files) files.push_back(ordered_json{{"name", f.name}, {"sizeBytes", f.size_bytes}});
  const ordered_json doc{
      {"schemaVersion", m.schema_version},
      {"exportedAt", m.exported_at},
      {"app", ordered_json{{"name", m.app.name},
                           {"version", m.app.version},
                           {"platform", m.app.platform},
                           {"arch", m.app.arch}}},
      {"conversation", ordered_json{{"id", m.conversation.id},
                                    {"title", m.conversation.title},
                                    {"workspaceName", or_null(m.conversation.workspace_name)},
                                    {"workspacePath", or_null(m.conversation.workspace_path)},
                                    {"updatedAt", m.conversation.updated_at}}},
      {"logs", std::move(logs)},
      {"files", std::move(files)},
  };
  // Texts from the store are valid UTF-8; anything else is replaced rather than refused.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status write_export_manifest(const fs::path& staging, ExportManifest manifest) {
  std::string previous;
  // Say the first text is 980 bytes and does not list itself. The second lists 980 and grows to
  // 1050, the third lists 1050 and, one digit longer, takes 1051, the fourth lists 1051 at the
  // same length, and the fifth pass finds nothing changed. Running out of passes also returns
  // success.
  for (int writes = 0; writes < kMaxManifestWrites; ++writes) {
    auto files = list_staged_files(staging);
    if (!files) return tl::unexpected(files.error());
    // The comparison with the previous text needs a fixed order; a walk that returned the files
    // differently would look like a change.
    std::sort(files->begin(), files->end(),
              [](const ExportFileEntry& a, const ExportFileEntry& b) { return a.name < b.name; });
    manifest.files = std::move(*files);
    std::string text = export_manifest_json(manifest);
    if (text == previous) return {};
    if (auto written = write_file_creating_parents(staging / "manifest.json", text); !written) return written;
    previous = std::move(text);
  }
  return {};
}

}  // namespace tarvo::exporting
