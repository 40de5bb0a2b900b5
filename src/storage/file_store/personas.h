#pragma once
// Personas of a store: one file per persona in root/personas (the id + ".json") and personas/index.json
// with the listing order and the active persona; the eight built-in personas seeded into every store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

struct PersonaIndex {
  std::vector<std::string> order;
  std::string active;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PersonaIndex", field("order", &PersonaIndex::order),
                         field("active", &PersonaIndex::active))
        .accept_array();
  }
  bool operator==(const PersonaIndex&) const = default;
};

struct Persona {
  std::string id;
  std::uint32_t version = 1;
  bool builtin = false;
  std::string name;
  std::string icon;
  std::string description;
  std::string name_en;
  std::string description_en;
  std::string identity;
  std::vector<std::string> expertise;
  std::vector<std::string> memory_hints;
  std::vector<std::string> linked_categories;
  std::string created_at;
  std::string updated_at;

  static auto json_record() {
    using tarvo::field;
    using P = Persona;
    return tarvo::record("Persona", field("id", &P::id), field("version", &P::version),
                         field("builtin", &P::builtin), field("name", &P::name), field("icon", &P::icon),
                         field("description", &P::description), field("nameEn", &P::name_en).or_default(),
                         field("descriptionEn", &P::description_en).or_default(),
                         field("identity", &P::identity), field("expertise", &P::expertise),
                         field("memoryHints", &P::memory_hints),
                         field("linkedCategories", &P::linked_categories), field("createdAt", &P::created_at),
                         field("updatedAt", &P::updated_at))
        .accept_array();
  }
  bool operator==(const Persona&) const = default;
};

std::filesystem::path personas_dir(const std::filesystem::path& root);

// Errors "Failed to read persona index" / "Failed to parse persona index" with the cause below; no backup
// is consulted and nothing is changed.
Result<PersonaIndex> read_persona_index(const std::filesystem::path& root);
// Errors "Failed to read persona file" / "Failed to parse persona file".
Result<Persona> read_persona_file(const std::filesystem::path& path);
// Pretty with two spaces, every key written; backup copy, temporary, replace. Bare I/O errors.
Status write_persona_index_file(const std::filesystem::path& path, const PersonaIndex& index);
Status write_persona_file(const std::filesystem::path& path, const Persona& persona);

// The eight built-in personas, all stamped with one current time.
std::vector<Persona> builtin_personas(const async::Clock& clock = async::system_clock());
// Writes each built-in persona whose file is missing, then the index when it is missing.
Status seed_builtin_personas(const std::filesystem::path& root,
                             const async::Clock& clock = async::system_clock());

}  // namespace tarvo::storage::file_store
