/*
 * Reads and writes persona files and the persona index as JSON, and fills a store with its
 * built-in personas. Reads share one template that separates a failed read from a failed parse;
 * writes go through write_json_with_backup. Nothing here takes a lock.
 */
#include "storage/file_store/personas.h"

#include <system_error>

#include "common/json_record.h"
#include "platform/files.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

fs::path personas_dir(const fs::path& root) { return root / "personas"; }

namespace {

// The caller's message becomes the outer error and the underlying one its cause, so both record
// types report failures the same way.
template <class T>
Result<T> read_record(const fs::path& path, const char* read_error, const char* parse_error) {
  auto text = read_utf8_file(path);
  if (!text) return fail(Error(read_error, text.error()));
  auto record = from_json_text<T>(*text);
  if (!record) return fail(Error(parse_error, record.error()));
  return std::move(*record);
}

}  // namespace

Result<PersonaIndex> read_persona_index(const fs::path& root) {
  return read_record<PersonaIndex>(personas_dir(root) / "index.json", "Failed to read persona index",
                                   "Failed to parse persona index");
}

Result<Persona> read_persona_file(const fs::path& path) {
  return read_record<Persona>(path, "Failed to read persona file", "Failed to parse persona file");
}

Status write_persona_index_file(const fs::path& path, const PersonaIndex& index) {
  return write_json_with_backup(path, index);
}

Status write_persona_file(const fs::path& path, const Persona& persona) {
  return write_json_with_backup(path, persona);
}

Status seed_builtin_personas(const fs::path& root, const async::Clock& clock) {
  const fs::path dir = personas_dir(root);
  std::error_code ec;
  // An existing directory is not an error here, which lets seeding run again on a store already in
  // use.
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  const std::vector<Persona> table = builtin_personas(clock);
  // A present file is the user's, whatever it holds: it is never compared, restored or upgraded.
  for (const auto& persona : table) {
    const fs::path target = dir / (persona.id + ".json");
    if (metadata_readable(target)) continue;
    if (auto written = write_persona_file(target, persona); !written) return written;
  }
  // The index comes after the files, so a newly written one lists ids whose files are already
  // present. An existing index is left alone, even when a missing built-in file was just written
  // again.
  const fs::path index_path = dir / "index.json";
  if (metadata_readable(index_path)) return {};
  PersonaIndex index;
  for (const auto& persona : table) index.order.push_back(persona.id);
  index.active = "default";
  return write_persona_index_file(index_path, index);
}

}  // namespace tarvo::storage::file_store
