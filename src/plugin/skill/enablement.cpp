/*
 * Loads the set of disabled skill ids and turns entries that hold a skill's name into its id.
 * load_disabled_skill_ids gets the set from read_disabled_skill_ids, checks the entries against
 * the index and saves only if something changed. Errors travel as results up to
 * read_disabled_skill_ids, which logs them and answers an empty set, so an unreadable store leaves
 * the skills enabled.
 */
#include "plugin/skill/enablement.h"

#include <system_error>

#include "common/json.h"
#include "logging/logging.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

Result<std::set<std::string>> id_array(const nlohmann::json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence for `disabledSkillIds`");
  std::set<std::string> ids;
  // One item that is not a string refuses the whole array; repeated ids collapse in the set.
  for (const auto& item : value) {
    if (!item.is_string()) return fail("invalid type: expected a string in `disabledSkillIds`");
    ids.insert(item.get<std::string>());
  }
  return ids;
}

Result<std::set<std::string>> read_stored(const SkillEnablementStore& store) {
  auto path = store.config_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // No file means nothing is disabled, which is not an error. A failed status check also answers
  // false and ends here.
  if (!fs::is_regular_file(*path, ec)) return std::set<std::string>();
  const std::string shown = path->string();
  auto text = read_utf8_file(*path);
  if (!text) return fail(text.error().context("read skill enablement '" + shown + "'"));
  auto ids = parse_skill_enablement_state(*text);
  if (!ids) return fail(ids.error().context("parse skill enablement '" + shown + "'"));
  return ids;
}

}  // namespace

Result<std::set<std::string>> parse_skill_enablement_state(std::string_view text) {
  // The strict reader refuses a repeated member and trailing content.
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  // The state may also be written as an array holding its single field: [["a","b"]] disables a and
  // b, while ["a"] is refused because its element is not an array.
  if (parsed->is_array()) {
    if (parsed->empty()) return fail("invalid length 0, expected struct SkillEnablementState with 1 element");
    if (parsed->size() > 1) return fail("trailing elements in struct SkillEnablementState");
    return id_array((*parsed)[0]);
  }
  if (!parsed->is_object()) return fail("invalid type: expected struct SkillEnablementState");
  auto member = parsed->find("disabledSkillIds");
  if (member == parsed->end()) return std::set<std::string>();
  return id_array(*member);
}

std::set<std::string> read_disabled_skill_ids(const SkillEnablementStore& store) {
  auto ids = read_stored(store);
  if (ids) return std::move(*ids);
  TLOG_WARN(kSkillEnablementTarget, "[skill-enablement] load failed, default enabled: {}",
            ids.error().message());
  return {};
}

std::set<std::string> load_disabled_skill_ids(const SkillEnablementStore& store, const SkillIndex& index) {
  std::set<std::string> stored = read_disabled_skill_ids(store);
  std::set<std::string> migrated;
  for (const auto& entry : stored) {
    // Ids are tried before names, so an entry that is one skill's id and another's name keeps
    // meaning the id.
    if (index.count(entry)) {
      migrated.insert(entry);
    } else if (auto id = resolve_skill_id_by_name(index, entry)) {
      migrated.insert(std::move(*id));
    } else {
      // Not installed now: kept, so the skill is still off when it comes back.
      migrated.insert(entry);
    }
  }
  // An unchanged set is not written back. After a failed read both sets are empty, so the stored
  // file is left as it was.
  if (migrated == stored) return migrated;
  // A failed save costs only a warning: the migrated set still applies, and the next load migrates
  // again.
  if (auto saved = store.save(migrated); !saved)
    TLOG_WARN(kSkillEnablementTarget, "[skill-enablement] persist migrated skill ids failed: {}",
              saved.error().message());
  return migrated;
}

std::optional<std::string> resolve_skill_id_by_name(const SkillIndex& index, std::string_view name) {
  const LoadedSkill* best = nullptr;
  for (const auto& [id, skill] : index) {
    if (skill.name != name) continue;
    // Several skills may share a name: the smallest scope value wins, then the smallest id, so the
    // result does not depend on the index's order.
    if (!best || skill.scope < best->scope || (skill.scope == best->scope && skill.id < best->id))
      best = &skill;
  }
  if (!best) return std::nullopt;
  return best->id;
}

}  // namespace tarvo::plugin::skill
