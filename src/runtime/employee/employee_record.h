#pragma once
// One digital employee as employee.json holds it: the 20 members in their order, read strictly (exact keys,
// "enabled" as a second name of cronEnabled, the ten required members named in member order when absent)
// and written pretty with two spaces, nulls for absent members and no line break at the end.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::employee {

using UtcTime = std::chrono::system_clock::time_point;

// A UTC instant read from any RFC 3339 offset and written ending "Z", with 0, 3, 6 or 9 fraction digits.
struct Instant {
  UtcTime at{};
  Instant() = default;
  Instant(UtcTime t) : at(t) {}  // NOLINT: a plain wrapper
  auto operator<=>(const Instant&) const = default;
};

enum class EmployeeLifecycle { Active, Paused, Archived };
inline auto json_enum(EmployeeLifecycle) {
  return tarvo::enum_names<EmployeeLifecycle>({{EmployeeLifecycle::Active, "active"},
                                               {EmployeeLifecycle::Paused, "paused"},
                                               {EmployeeLifecycle::Archived, "archived"}});
}

// Which stamped template snapshot the employee's folder holds.
struct TemplateRef {
  std::string template_id;
  std::string version;
  std::string sha256;
  std::string source;
  bool operator==(const TemplateRef&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TemplateRef", field("templateId", &TemplateRef::template_id),
                         field("version", &TemplateRef::version),
                         field("sha256", &TemplateRef::sha256).or_default(),
                         field("source", &TemplateRef::source).or_default())
        .accept_array();
  }
};

struct EmployeeRecord {
  std::string id;
  std::string name;
  std::string role;
  std::string description;
  std::string avatar;
  std::optional<std::string> template_id;
  std::vector<std::string> tool_whitelist;
  std::optional<std::string> cron;
  std::string timezone;
  EmployeeLifecycle lifecycle = EmployeeLifecycle::Active;
  bool cron_enabled = true;
  nlohmann::json resource_config;
  std::optional<std::string> system_prompt_extra;
  std::optional<std::string> default_skill_id;
  std::vector<std::string> skill_ids;
  std::optional<TemplateRef> template_ref;
  Instant created_at;
  Instant updated_at;
  std::optional<Instant> last_run_at;
  std::optional<Instant> next_run_at;
  bool operator==(const EmployeeRecord&) const = default;

  static auto json_record() {
    using tarvo::field;
    using R = EmployeeRecord;
    return tarvo::record("EmployeeRecord", field("id", &R::id), field("name", &R::name),
                         field("role", &R::role), field("description", &R::description),
                         field("avatar", &R::avatar), field("templateId", &R::template_id),
                         field("toolWhitelist", &R::tool_whitelist), field("cron", &R::cron),
                         field("timezone", &R::timezone), field("lifecycle", &R::lifecycle).or_default(),
                         field("cronEnabled", &R::cron_enabled).alias("enabled").or_default(),
                         field("resourceConfig", &R::resource_config),
                         field("systemPromptExtra", &R::system_prompt_extra),
                         field("defaultSkillId", &R::default_skill_id),
                         field("skillIds", &R::skill_ids).or_default(),
                         field("templateRef", &R::template_ref), field("createdAt", &R::created_at),
                         field("updatedAt", &R::updated_at), field("lastRunAt", &R::last_run_at).or_default(),
                         field("nextRunAt", &R::next_run_at).or_default())
        .accept_array();
  }
};

// The complete text of one record (white space around it allowed, nothing else); errors are the strict
// reader's texts with their line and column.
Result<EmployeeRecord> deserialize_EmployeeRecord(std::string_view text);
// Appends the written form to `out`.
void employee_record_to_json(const EmployeeRecord& record, std::string& out);
// The written form as a whole text.
std::string employee_record_text(const EmployeeRecord& record);
// The same members as a generic value (its keys, and so answers printed from it, in byte order).
nlohmann::json employee_record_to_value(const EmployeeRecord& record);

// A lifecycle from its JSON spelling: a name, or an object whose one member is a name with a null value.
Result<EmployeeLifecycle> visit_employee_lifecycle(const nlohmann::json& value);
std::string_view lifecycle_name(EmployeeLifecycle lifecycle);

}  // namespace tarvo::runtime::employee

namespace tarvo {
class DecodeContext;
template <>
struct JsonCodec<runtime::employee::Instant> {
  static bool decode(const nlohmann::json& j, runtime::employee::Instant& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::employee::Instant& v);
};
}  // namespace tarvo
