#pragma once
// The user's personas as the rest of the system lists, edits, activates and moves them between
// installations, and the store adapter that answers it from one file store. Every id from outside is one
// plain file name: an id that is empty, "." or "..", or holds a slash or a backslash is refused before any
// file is touched.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "storage/file_store/personas.h"

namespace tarvo::storage::file_store {

class FileStore;

inline constexpr std::string_view kPersonaExportFormat = "tarvo-persona";

// One entry of a listing.
struct PersonaSummary {
  std::string id;
  std::string name;
  std::string icon;
  std::string description;
  std::string name_en;
  std::string description_en;
  bool builtin = false;

  static auto json_record() {
    using tarvo::field;
    using S = PersonaSummary;
    return tarvo::record("PersonaSummary", field("id", &S::id), field("name", &S::name),
                         field("icon", &S::icon), field("description", &S::description),
                         field("nameEn", &S::name_en), field("descriptionEn", &S::description_en),
                         field("builtin", &S::builtin));
  }
  bool operator==(const PersonaSummary&) const = default;
};

// The persona part of an export document: what moves between installations.
struct PersonaExportData {
  std::string name;
  std::string icon;
  std::string description;
  std::string identity;
  std::vector<std::string> expertise;
  std::vector<std::string> memory_hints;
  std::vector<std::string> linked_categories;

  static auto json_record() {
    using tarvo::field;
    using D = PersonaExportData;
    return tarvo::record("PersonaExportData", field("name", &D::name), field("icon", &D::icon),
                         field("description", &D::description), field("identity", &D::identity),
                         field("expertise", &D::expertise), field("memoryHints", &D::memory_hints),
                         field("linkedCategories", &D::linked_categories))
        .accept_array();
  }
};

struct PersonaExport {
  std::string format;
  std::uint32_t version = 1;
  std::string exported_at;
  PersonaExportData persona;

  static auto json_record() {
    using tarvo::field;
    using E = PersonaExport;
    return tarvo::record("PersonaExport", field("format", &E::format), field("version", &E::version),
                         field("exportedAt", &E::exported_at), field("persona", &E::persona))
        .accept_array();
  }
};

// Refuses an id that is not one plain file name (PersonaId is the checked form the paths take).
Status check_persona_id(std::string_view id);

// root/personas/<id>.json read as a persona ("Failed to read persona file", "Failed to parse persona file").
// Takes no lock and changes nothing.
Result<Persona> load_persona(const std::filesystem::path& root, std::string_view id);
// The index's `active` id, unchecked.
Result<std::string> read_active_persona_id(const std::filesystem::path& root);
// Writes root/personas/index.json.
Status write_persona_index(const std::filesystem::path& root, const PersonaIndex& index);
// The save without the lock: stamps `updatedAt` (and `createdAt` for a new file), writes the file, then
// appends the id to `order` when it is not there yet.
Status store_persona(const std::filesystem::path& root, Persona persona);

class PersonaStore {
 public:
  virtual ~PersonaStore() = default;

  virtual Result<std::vector<PersonaSummary>> list_personas() = 0;
  virtual Result<Persona> get_persona(std::string_view id) = 0;
  virtual Status save_persona(Persona persona) = 0;
  virtual Status delete_persona(std::string_view id) = 0;
  virtual Result<std::string> active_persona_id() = 0;
  virtual Status set_active_persona(std::string_view id) = 0;
  // The export document's text; nothing is written.
  virtual Result<std::string> export_persona(std::string_view id) = 0;
  // The new persona's id. It is not made active; importing twice makes two personas.
  virtual Result<std::string> import_persona(std::string_view text) = 0;
};

class FilePersonaStore final : public PersonaStore {
 public:
  explicit FilePersonaStore(std::shared_ptr<FileStore> store);

  Result<std::vector<PersonaSummary>> list_personas() override;
  Result<Persona> get_persona(std::string_view id) override;
  Status save_persona(Persona persona) override;
  Status delete_persona(std::string_view id) override;
  Result<std::string> active_persona_id() override;
  Status set_active_persona(std::string_view id) override;
  Result<std::string> export_persona(std::string_view id) override;
  Result<std::string> import_persona(std::string_view text) override;

 private:
  std::shared_ptr<FileStore> store_;
};

}  // namespace tarvo::storage::file_store
