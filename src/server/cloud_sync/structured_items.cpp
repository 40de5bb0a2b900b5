/*
 * Turns employee and schedule records into sync items held in memory. Each record is loaded from
 * its store, written as JSON text and parsed back, so that both kinds pass through one function
 * that strips members, picks key and name, filters, checks the size and appends. The kinds differ
 * only in their StructuredCategory. The first failure ends the call, and items appended before it
 * stay in the caller's vector.
 */
#include "server/cloud_sync/structured_items.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "runtime/employee/template_store.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/sync_item_rules.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
using nlohmann::json;

// Equal values must give equal bytes, since the item's hash is taken over this text; another
// member order would look like a changed record.
std::string canonical_json_bytes(const json& value) {
  // nlohmann::json keeps object members sorted by their bytes, which is the canonical order.
  return to_json_text(value);
}

// Hash and size are taken from the content before it is moved into the item. Only the display name
// is cut to a length; the key is stored as given.
LocalSyncItem make_structured_item(std::string_view category, std::string_view logical_key,
                                   std::string_view display_name, std::string content,
                                   std::optional<std::string> original_logical_key) {
  LocalSyncItem item;
  item.category = std::string(category);
  item.logical_key = std::string(logical_key);
  item.display_name = unicode::first_scalars(display_name, kMaxDisplayNameChars);
  item.content_sha256 = sha256_hex(content);
  item.size_bytes = content.size();
  item.content = std::move(content);
  item.original_logical_key = std::move(original_logical_key);
  return item;
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const StructuredCategory& employee_category() {
  static const StructuredCategory kind{
      kinds::employee_kind().category, {"lastRunAt", "nextRunAt"}, "name", "数字员工"};
  return kind;
}

const StructuredCategory& schedule_category() {
  static const StructuredCategory kind{
      kinds::schedule_kind().category, {"nextFireAt", "workspacePath"}, "title", "日程"};
  return kind;
}

// Takes the value by copy or move because it erases members from it. A value that is no object
// keeps the fallback name and an empty id.
Status append_structured_record(const StructuredCategory& kind, json value, const KeyFilter& filter,
                                std::vector<LocalSyncItem>& items) {
  std::string id;
  std::string name(kind.fallback_name);
  if (value.is_object()) {
    // Erased before serializing, so a change in these alone leaves content and hash as they were:
    // an employee whose only news is "lastRunAt" yields the same item. Erasing an absent member
    // does nothing.
    for (auto member : kind.device_members) value.erase(std::string(member));
    if (auto it = value.find("id"); it != value.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = value.find(std::string(kind.name_member)); it != value.end() && it->is_string())
      name = it->get<std::string>();
  }
  // A conflict or restore copy kept here under its derived id goes by the cloud's key for it.
  const std::string key = record_logical_key(id);
  // Asked before serializing, so a record left out costs no JSON text and cannot fail on its size.
  if (!key_filter_allows(filter, kind.category, key)) return {};
  std::string content = canonical_json_bytes(value);
  // Measured on the final bytes, after the device members are gone, so those do not count towards
  // the limit.
  if (auto size = check_sync_content_size(kind.category, content.size()); !size) return fail(size.error());
  items.push_back(make_structured_item(kind.category, key, name, std::move(content)));
  return {};
}

// One record that cannot be parsed or is over the limit fails the whole call, not just that
// record.
Status append_employee_items(const fs::path& data_home, const fs::path& user_root, const KeyFilter& filter,
                             std::vector<LocalSyncItem>& items) {
  const runtime::employee::EmployeeStore store(user_root / "employees",
                                               runtime::employee::employee_template_cache_root(data_home));
  auto records = runtime::employee::load_all_employees(store);
  if (!records) return fail(records.error());
  for (const auto& record : *records) {
    std::string text;
    runtime::employee::employee_record_to_json(record, text);
    auto value = parse_json(text);
    if (!value) return fail(value.error());
    if (auto appended = append_structured_record(employee_category(), std::move(*value), filter, items);
        !appended)
      return appended;
  }
  return {};
}

Status append_schedule_items(const fs::path& user_root, const KeyFilter& filter,
                             std::vector<LocalSyncItem>& items) {
  const auto store = runtime::agenda::agenda_store_at(user_root);
  auto agenda = runtime::agenda::load_all_agenda_items(store);
  if (!agenda) return fail(agenda.error());
  for (const auto& entry : *agenda) {
    // Starts from the text of the agenda item's file form, so a member added to that form travels
    // too unless schedule_category lists it.
    auto value = parse_json(runtime::agenda::agenda_item_file_text(entry));
    if (!value) return fail(value.error());
    if (auto appended = append_structured_record(schedule_category(), std::move(*value), filter, items);
        !appended)
      return appended;
  }
  return {};
}

}  // namespace tarvo::server::cloud_sync
