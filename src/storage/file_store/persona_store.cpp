/*
 * Implements listing, editing, activating, exporting and importing personas on top of one file
 * store. Ids are parsed into PersonaId before they become a path, and the persona files and the
 * index are then read and written through the helpers of personas.h. The operations that write
 * hold the file store's writer mutex across their whole read-change-write of the index, while the
 * plain reads take no lock. A persona's file and its index entry are two separate writes, so their
 * order matters in saving and deleting.
 */
#include "storage/file_store/persona_store.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/json_record.h"
#include "common/path_text.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/path_ids.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// Takes the parsed id, so a raw string has to pass PersonaId::parse before it can name a file
// here.
fs::path persona_path(const fs::path& root, const PersonaId& id) {
  return personas_dir(root) / (id.str() + ".json");
}

fs::path persona_index_path(const fs::path& root) { return personas_dir(root) / "index.json"; }

std::string now_text(const async::Clock& clock) { return stamp_now(clock); }

PersonaSummary summary_of(const Persona& p) {
  return PersonaSummary{p.id, p.name, p.icon, p.description, p.name_en, p.description_en, p.builtin};
}

}  // namespace

Status check_persona_id(std::string_view id) { return PersonaIdRules::check(id); }

Result<Persona> load_persona(const fs::path& root, std::string_view id) {
  auto checked = PersonaId::parse(id);
  if (!checked) return fail(checked.error());
  return read_persona_file(persona_path(root, *checked));
}

Result<std::string> read_active_persona_id(const fs::path& root) {
  auto index = read_persona_index(root);
  if (!index) return fail(index.error());
  return std::move(index->active);
}

Status write_persona_index(const fs::path& root, const PersonaIndex& index) {
  return write_persona_index_file(persona_index_path(root), index);
}

// Expects the caller to hold the writer mutex, because the index is read, extended and written
// back here; two unlocked saves could each write an index lacking the other's id.
Status store_persona(const fs::path& root, const async::Clock& clock, Persona persona) {
  auto checked = PersonaId::parse(persona.id);
  if (!checked) return fail(checked.error());
  const fs::path path = persona_path(root, *checked);
  persona.updated_at = now_text(clock);
  // This has to run before the file is written, since afterwards the path would exist and a new
  // persona would keep whatever created_at it came with. For an existing file the caller's
  // created_at is stored as passed.
  if (!metadata_readable(path)) persona.created_at = persona.updated_at;
  // The file goes first: if the index step then fails, the persona is stored but unlisted, and
  // saving it again adds the missing entry.
  if (auto written = write_persona_file(path, persona); !written) return written;

  auto index = read_persona_index(root);
  if (!index) return fail(index.error());
  // An id already listed keeps its place, so editing a persona neither reorders the listing nor
  // rewrites the index.
  for (const auto& id : index->order)
    if (id == persona.id) return {};
  index->order.push_back(persona.id);
  return write_persona_index(root, *index);
}

// The null check here lets the other methods dereference store_ without testing it.
FilePersonaStore::FilePersonaStore(std::shared_ptr<FileStore> store) : store_(std::move(store)) {
  if (!store_) throw std::invalid_argument("persona store needs a file store");
}

// The result follows the index's order, not the directory's: with order [a, b, c] and no readable
// file for b, it holds a and c. Only an unreadable index fails the whole call.
Result<std::vector<PersonaSummary>> FilePersonaStore::list_personas() {
  auto index = read_persona_index(store_->root());
  if (!index) return fail(index.error());
  std::vector<PersonaSummary> out;
  for (const auto& id : index->order) {
    // An id listed without a readable file is skipped, as is one that could not name a file.
    auto persona = load_persona(store_->root(), id);
    if (persona) out.push_back(summary_of(*persona));
  }
  return out;
}

Result<Persona> FilePersonaStore::get_persona(std::string_view id) {
  return load_persona(store_->root(), id);
}

Status FilePersonaStore::save_persona(Persona persona) {
  // Checked ahead of the lock, so a refused id returns without waiting for another writer.
  if (auto checked = check_persona_id(persona.id); !checked) return checked;
  auto guard = store_->writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  return store_persona(store_->root(), store_->clock(), std::move(persona));
}

Status FilePersonaStore::delete_persona(std::string_view id) {
  auto checked = PersonaId::parse(id);
  if (!checked) return fail(checked.error());
  auto guard = store_->writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  const fs::path& root = store_->root();
  // The persona is loaded for its builtin flag, which means a file that cannot be read or parsed
  // is not deleted either.
  auto persona = load_persona(root, id);
  if (!persona) return fail(persona.error());
  if (persona->builtin) return fail("Cannot delete builtin persona: " + std::string(id));

  std::error_code ec;
  const bool removed = fs::remove(persona_path(root, *checked), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  // fs::remove reports a missing file as false with no error code, so that case is turned into an
  // error by hand; it can arise if the file vanishes after the load above.
  if (!removed) return fail(platform::os_error(ENOENT));

  // The index is changed only once the file is gone. If this part fails, the id stays listed
  // without a file, which list_personas skips.
  auto index = read_persona_index(root);
  if (!index) return fail(index.error());
  std::erase(index->order, std::string(id));
  // Deleting the active persona falls back to the id that seeding also starts with; otherwise the
  // index would go on naming a deleted persona.
  if (index->active == id) index->active = "default";
  return write_persona_index(root, *index);
}

Result<std::string> FilePersonaStore::active_persona_id() { return read_active_persona_id(store_->root()); }

Status FilePersonaStore::set_active_persona(std::string_view id) {
  if (auto checked = check_persona_id(id); !checked) return checked;
  auto guard = store_->writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  const fs::path& root = store_->root();
  // Loading proves that the persona exists and parses before the index points at it; the loaded
  // value itself is not used.
  if (auto persona = load_persona(root, id); !persona) return fail(persona.error());
  auto index = read_persona_index(root);
  if (!index) return fail(index.error());
  index->active = std::string(id);
  return write_persona_index(root, *index);
}

Result<std::string> FilePersonaStore::export_persona(std::string_view id) {
  auto persona = load_persona(store_->root(), id);
  if (!persona) return fail(persona.error());
  PersonaExport document;
  document.format = std::string(kPersonaExportFormat);
  document.version = 1;
  document.exported_at = now_text(store_->clock());
  // The id, builtin flag, timestamps and English texts are left out; import_persona gives the copy
  // its own id, flag and times.
  document.persona = PersonaExportData{
      persona->name,      persona->icon,         persona->description,      persona->identity,
      persona->expertise, persona->memory_hints, persona->linked_categories};
  try {
    return to_json_pretty(encode(document));
  } catch (const std::exception& e) {
    return fail(Error("Failed to serialize persona export", Error(e.what())));
  }
}

// Parsing and the format check come before the lock, so a rejected document neither blocks writers
// nor touches the store.
Result<std::string> FilePersonaStore::import_persona(std::string_view text) {
  auto document = from_json_text<PersonaExport>(text);
  if (!document) return fail(Error("Invalid persona export format", document.error()));
  if (document->format != kPersonaExportFormat) return fail("Invalid export format: " + document->format);

  Persona persona;
  // A fresh id keeps an import from overwriting an existing persona, and builtin = false lets
  // delete_persona remove it later.
  persona.id = new_uuid_v4_text();
  persona.version = 1;
  persona.builtin = false;
  auto& data = document->persona;
  persona.name = std::move(data.name);
  persona.icon = std::move(data.icon);
  persona.description = std::move(data.description);
  persona.identity = std::move(data.identity);
  persona.expertise = std::move(data.expertise);
  persona.memory_hints = std::move(data.memory_hints);
  persona.linked_categories = std::move(data.linked_categories);
  persona.created_at = persona.updated_at = now_text(store_->clock());

  auto guard = store_->writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  // Copied before the move below, which leaves persona.id unspecified.
  std::string id = persona.id;
  if (auto stored = store_persona(store_->root(), store_->clock(), std::move(persona)); !stored)
    return fail(stored.error());
  return id;
}

}  // namespace tarvo::storage::file_store
