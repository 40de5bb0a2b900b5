#pragma once
// Employee templates: the snapshot record of one template version and its provenance manifest, their exact
// pretty forms (hashed and compared byte for byte), the cache of snapshots in the data home
// (employee-templates-cache/<template>/<version>.json under Windows-safe names) and stamping, which copies
// the greatest cached version into an employee's folder (template/template.json beside manifest.json) and
// answers the TemplateRef the record keeps from then on.
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/employee/employee_record.h"

namespace tarvo::runtime::employee {

struct TemplateSnapshot {
  std::string template_id;
  std::string version;
  std::string name;
  std::string avatar;
  std::string role;
  std::string description;
  std::string badge;
  nlohmann::json display_i18n;
  nlohmann::json prompt_i18n;
  nlohmann::json schema_i18n;
  std::string system_prompt_extra;
  std::vector<std::string> tool_whitelist;
  std::string cron;
  std::string default_skill_id;
  std::vector<std::string> skill_ids;
  bool requires_dingtalk = false;
  nlohmann::json requires_attachment;
  nlohmann::json resource_config_schema;
  nlohmann::json resource_config_ui;
  bool operator==(const TemplateSnapshot&) const = default;

  static auto json_record() {
    using tarvo::field;
    using S = TemplateSnapshot;
    return tarvo::record(
               "TemplateSnapshot", field("templateId", &S::template_id), field("version", &S::version),
               field("name", &S::name), field("avatar", &S::avatar).or_default(),
               field("role", &S::role).or_default(), field("description", &S::description).or_default(),
               field("badge", &S::badge).or_default(), field("displayI18n", &S::display_i18n).or_default(),
               field("promptI18n", &S::prompt_i18n).or_default(),
               field("schemaI18n", &S::schema_i18n).or_default(),
               field("systemPromptExtra", &S::system_prompt_extra).or_default(),
               field("toolWhitelist", &S::tool_whitelist).or_default(), field("cron", &S::cron).or_default(),
               field("defaultSkillId", &S::default_skill_id).or_default(),
               field("skillIds", &S::skill_ids).or_default(),
               field("requiresDingtalk", &S::requires_dingtalk).or_default(),
               field("requiresAttachment", &S::requires_attachment).or_default(),
               field("resourceConfigSchema", &S::resource_config_schema).or_default(),
               field("resourceConfigUi", &S::resource_config_ui).or_default())
        .accept_array();
  }
};

// Where a stamped copy came from; every member required.
struct TemplateManifest {
  std::string template_id;
  std::string version;
  std::string sha256;
  std::string source;
  Instant downloaded_at;
  bool operator==(const TemplateManifest&) const = default;

  static auto json_record() {
    using tarvo::field;
    using M = TemplateManifest;
    return tarvo::record("TemplateManifest", field("templateId", &M::template_id),
                         field("version", &M::version), field("sha256", &M::sha256),
                         field("source", &M::source), field("downloadedAt", &M::downloaded_at))
        .accept_array();
  }
};

Result<TemplateSnapshot> deserialize_TemplateSnapshot(std::string_view text);
Result<TemplateManifest> deserialize_TemplateManifest(std::string_view text);
// The pretty forms: all members in order, two spaces, object keys inside free values in byte order, no
// final line break.
std::string template_snapshot_text(const TemplateSnapshot& snapshot);
std::string template_manifest_text(const TemplateManifest& manifest);

// Writes `bytes` to the target's name with ".tmp" after its extension ("template.json.tmp"), then renames
// it over the target. Fails "writing " / "renaming " + the temporary path; creates no folders.
Status write_template_snapshot_file(const std::filesystem::path& target, std::string_view bytes);

// A Windows-safe single name for any text: percent-encoded, then "_" in front of a device name stem (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, any case), of "", "." and "..", and of a name ending in "." or " ".
std::string safe_path_segment(std::string_view text);

// Versions by "."-separated segments: digit-only segments as numbers, others as bytes; on an equal prefix
// the one with more segments is greater (1.10.0 > 1.9.0, 1.2.0 > 1.2).
std::strong_ordering compare_template_versions(std::string_view a, std::string_view b);

// <data home>/employee-templates-cache.
std::filesystem::path employee_template_cache_root(const std::filesystem::path& data_home);
// <cache root>/<safe template id>/<safe version>.json.
std::filesystem::path template_cache_path(const std::filesystem::path& cache_root,
                                          std::string_view template_id, std::string_view version);
// Creates the version file's folder ("creating " + folder) and writes the snapshot's pretty form.
Result<std::filesystem::path> write_template_snapshot(const std::filesystem::path& cache_root,
                                                      const TemplateSnapshot& snapshot);

// <employee folder>/template/template.json.
std::filesystem::path employee_template_snapshot_path(const std::filesystem::path& employee_folder);

// Copies the greatest cached version of the record's template into its folder, rewriting template.json
// and manifest.json only when their content changes. Nothing without a template id, a cache folder or a
// parsable snapshot; a failure to write is logged and gives nothing.
std::optional<TemplateRef> stamp_template_snapshot(const std::filesystem::path& cache_root,
                                                   const std::filesystem::path& employees_dir,
                                                   const EmployeeRecord& record);

// The employee's stamped snapshot; nothing without one, nothing with a warning when it cannot be read.
std::optional<TemplateSnapshot> read_employee_template_snapshot(const std::filesystem::path& employee_folder);

// "invalid cache path " + path.
Error invalid_cache_path_error(const std::filesystem::path& path);

}  // namespace tarvo::runtime::employee
