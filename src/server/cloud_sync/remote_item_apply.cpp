#include "server/cloud_sync/remote_item_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "common/sha256.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/skill_stage.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/recurrence.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "runtime/employee/template_store.h"
#include "server/cloud_sync/artifact_linking.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/snapshot_apply.h"
#include "server/cloud_sync/structured_items.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_project_link.h"
#include "server/projects/memory_projects.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/skill_package.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace employee = runtime::employee;
namespace agenda = runtime::agenda;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

projects::ProjectRoots roots_of(const UserScopePaths& paths) { return {paths.data_home, paths.user_root}; }

employee::EmployeeStore employee_store(const UserScopePaths& paths) {
  return employee::EmployeeStore(paths.user_root / "employees",
                                 employee::employee_template_cache_root(paths.data_home));
}

Status write_employee_file(const fs::path& file, const employee::EmployeeRecord& record) {
  std::string text;
  employee::employee_record_to_json(record, text);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  fs::path backup = file;
  backup += ".bak";
  if (fs::exists(file, ec)) fs::copy_file(file, backup, fs::copy_options::overwrite_existing, ec);
  fs::path temporary = file;
  temporary += ".tmp";
  {
    auto out = platform::File::create_truncate(temporary);
    if (!out) return fail(out.error());
    if (auto written = out->write_all(text); !written) return written;
  }
  return platform::replace_file(temporary, file);
}

// A conflict copy the cloud flagged stays paused; anything else runs normally.
bool paused_conflict(const RemoteItem& item) {
  return effective_copy_kind(item) == "conflict" && item.has_conflict;
}

// An employee or schedule record read from the cloud under its item's local id: a conflict or restore copy
// takes that id and `as_copy`'s changes; any other record must carry it already (else `id_mismatch`).
template <class Record, class AsCopy>
Result<Record> cloud_record(Result<Record> record, const RemoteItem& item, const char* id_mismatch,
                            AsCopy as_copy) {
  if (!record) return fail(record.error());
  auto local_id = local_record_id(item.logical_key);
  if (!local_id) return fail(local_id.error());
  if (is_conflict_or_restore_copy(item)) {
    record->id = *local_id;
    as_copy(*record);
  }
  if (record->id != *local_id) return fail(id_mismatch);
  if (auto valid = validate_cloud_record_id(record->id); !valid) return fail(valid.error());
  return record;
}

// The markers of an applied employee or schedule: its conflict marker set or cleared, and the one that says
// the cloud sync applied it.
Status mark_applied_execution(const UserScopePaths& paths, std::string_view type, std::string_view id,
                              const RemoteItem& item) {
  if (auto marker = set_execution_conflict_marker(paths.user_root, type, id, paused_conflict(item)); !marker)
    return marker;
  return write_managed_execution_marker(paths.user_root, type, id);
}

Status apply_employee(const UserScopePaths& paths, const RemoteItem& item, std::string_view content) {
  auto record = cloud_record(employee::deserialize_EmployeeRecord(content), item, "云端员工 ID 与项目不一致",
                             [&](employee::EmployeeRecord& copy) {
                               copy.name = labelled_copy_name(copy.name, item);
                               copy.cron_enabled = false;
                               copy.next_run_at.reset();
                             });
  if (!record) return fail(record.error());
  if (auto local = employee::load_employee(employee_store(paths), record->id))
    record->last_run_at = local->last_run_at;
  else
    record->last_run_at.reset();
  record->next_run_at.reset();
  if (record->lifecycle == employee::EmployeeLifecycle::Active && record->cron_enabled && record->cron)
    if (auto schedule = employee::parse_cron_expression(*record->cron))
      if (auto next = employee::next_cron_fire_at(*schedule, std::chrono::system_clock::now()))
        record->next_run_at = employee::Instant{*next};
  if (auto written =
          write_employee_file(paths.user_root / "employees" / record->id / "employee.json", *record);
      !written)
    return written;
  return mark_applied_execution(paths, "employee", record->id, item);
}

Status apply_schedule(const UserScopePaths& paths, const RemoteItem& item, std::string_view content) {
  auto entry = cloud_record(agenda::deserialize_AgendaItem(content), item, "云端日程 ID 与项目不一致",
                            [&](agenda::AgendaItem& copy) {
                              copy.title = labelled_copy_name(copy.title, item);
                              copy.status = agenda::AgendaStatus::Paused;
                              copy.next_fire_at.reset();
                            });
  if (!entry) return fail(entry.error());
  const auto store = agenda::agenda_store_at(paths.user_root);
  entry->workspace_path.reset();
  if (auto local = agenda::load_agenda_item(store, entry->id)) {
    entry->occurrence_count = local->occurrence_count;
    entry->workspace_path = local->workspace_path;
  } else {
    entry->occurrence_count = 0;
  }
  entry->next_fire_at.reset();
  if (entry->status == agenda::AgendaStatus::Active)
    if (auto next = agenda::compute_next_fire_at(*entry, std::chrono::system_clock::now()))
      entry->next_fire_at = agenda::AgendaTime{*next};
  if (auto written = agenda::serialize_AgendaItem(agenda::agenda_item_path(store.root(), entry->id), *entry);
      !written)
    return written;
  return mark_applied_execution(paths, "schedule", entry->id, item);
}

void remove_tree_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);  // remove_all never follows links: it removes them
}

Result<std::string> skill_folder_name(const RemoteItem& item) {
  const std::string name =
      item.original_logical_key && item.original_logical_key->find('/') == std::string::npos
          ? *item.original_logical_key
          : item.logical_key;
  if (name.find('/') != std::string::npos || !plugin::skill::is_valid_skill_dir_name(name))
    return fail("云端技能目录名不安全：" + name);
  return name;
}

// Unpacks the archive into `unpack` within the package limits and swaps the skill into the skills folder;
// the unpack folder goes whatever happens.
Status install_skill_archive(const UserScopePaths& paths, const std::string& name, const fs::path& archive,
                             const fs::path& unpack) {
  auto extracted = storage::extract_skill_archive(archive, storage::kSkillArchiveLimits, unpack / "staging");
  if (!extracted) {
    remove_tree_quietly(unpack);
    return fail(Error("云端技能包格式无效", extracted.error()));
  }
  auto staged = plugin::skill::stage_skill_directory(extracted->skill_dir, paths.user_root / "skills", name);
  remove_tree_quietly(unpack);
  if (!staged) return fail(Error("安装云端技能目录失败", staged.error()));
  return {};
}

fs::path new_unpack_dir(const UserScopePaths& paths) {
  return paths.user_root / "cloud-storage" / "skill-unpack" / Uuid::new_v4().to_string();
}

Status apply_skill_package(const UserScopePaths& paths, const RemoteItem& item, std::string_view content) {
  auto name = skill_folder_name(item);
  if (!name) return fail(name.error());
  const fs::path unpack = new_unpack_dir(paths);
  std::error_code ec;
  fs::create_directories(unpack, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // The archive reader works on a file: the package is written inside the unpack folder.
  const fs::path archive = unpack / "package.zip";
  auto file = platform::File::create_truncate(archive);
  Status written = file ? file->write_all(content) : Status(fail(file.error()));
  if (file) file->close();
  if (!written) {
    remove_tree_quietly(unpack);
    return written;
  }
  return install_skill_archive(paths, *name, archive, unpack);
}

// The hash of a record's text as it travels: its JSON without the category's device members, canonical.
Result<std::string> structured_fingerprint(const StructuredCategory& kind, std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  for (auto member : kind.device_members) value->erase(std::string(member));
  return sha256_hex(canonical_json_bytes(*value));
}

Status apply_file(const UserScopePaths& paths, const RemoteItem& item, std::string_view content) {
  auto target = projects::file_item_target(roots_of(paths), item);
  if (!target) return fail(target.error());
  return write_bytes_into_target(*target, content);
}

}  // namespace

Status write_bytes_into_target(const fs::path& target, std::string_view bytes) {
  if (!target.has_parent_path() || target.parent_path().empty()) return fail("目标路径无父目录");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  const std::string extension =
      unicode::is_valid_utf8(target.extension().native()) ? target.extension().string() : std::string();
  fs::path temporary = target;
  temporary.replace_extension(extension.empty() ? std::string("..cloud-sync.tmp")
                                                : extension + ".cloud-sync.tmp");
  {
    auto file = platform::File::create_truncate(temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return written;
  }
  return platform::replace_file(temporary, target);
}

Status refresh_project_memory_index(const UserScopePaths& paths, std::string_view memory_key) {
  std::string_view key = memory_key;
  if (auto copy = projects::split_project_memory_copy_key(key)) key = copy->rest;
  if (!key.starts_with("project-v2/")) return {};
  const std::string_view rest = key.substr(11);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  auto location = projects::resolve_project_memory_location(roots_of(paths), rest.substr(0, slash));
  if (!location) return fail(location.error());
  std::error_code ec;
  if (!fs::is_directory(location->memory_dir, ec)) return {};
  return projects::refresh_memory_index(location->memory_dir, location->workspace_dir);
}

Result<std::string> local_content_fingerprint(storage::file_store::FileStore& store,
                                              const UserScopePaths& paths, const RemoteItem& item) {
  if (item.category == "employee" || item.category == "schedule" || item.category == "conversation") {
    auto local_id = local_record_id(item.logical_key);
    if (!local_id) return fail(local_id.error());
    return local_record_fingerprint(store, paths, item.category, *local_id);
  }
  return item.content_sha256;
}

Result<std::string> local_record_fingerprint(storage::file_store::FileStore& store,
                                             const UserScopePaths& paths, std::string_view category,
                                             const std::string& id) {
  if (category == "employee") {
    auto record = employee::load_employee(employee_store(paths), id);
    if (!record) return fail(record.error());
    return structured_fingerprint(employee_category(), employee::employee_record_text(*record));
  }
  if (category == "schedule") {
    auto entry = agenda::load_agenda_item(agenda::agenda_store_at(paths.user_root), id);
    if (!entry) return fail(entry.error());
    return structured_fingerprint(schedule_category(), agenda::agenda_item_file_text(*entry));
  }
  auto meta = storage::file_store::load_conversation_meta(store.root(), id);
  if (!meta) return fail(meta.error());
  auto messages = storage::file_store::load_conversation_messages(store.root(), id);
  if (!messages) return fail(messages.error());
  meta->authorized_workspace.reset();
  return sha256_hex(conversation_snapshot_bytes(*meta, *messages));
}

Result<std::string> install_cloud_skill_dir(storage::file_store::FileStore& store,
                                            const UserScopePaths& paths, const RemoteItem& item,
                                            const cloud_storage::DownloadedItemContent& content) {
  if (const auto* bytes = std::get_if<cloud_storage::DownloadedBytes>(&content))
    return apply_remote_item(store, paths, item, bytes->bytes);
  const fs::path& file = std::get<cloud_storage::DownloadedPath>(content).path;
  if (item.category == "skill" && projects::is_top_level_skill_item(item) &&
      !is_conflict_or_restore_copy(item)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error("打开云端技能包失败: " + file.string(), platform::os_error(errno)));
    ::close(fd);
    auto name = skill_folder_name(item);
    if (!name) return fail(name.error());
    if (auto installed = install_skill_archive(paths, *name, file, new_unpack_dir(paths)); !installed)
      return fail(installed.error());
    return item.content_sha256;
  }
  auto target = projects::file_item_target(roots_of(paths), item);
  if (!target) return fail(target.error());
  if (auto copied = projects::replace_into_target_dir(file, *target); !copied) return fail(copied.error());
  if (item.category == "artifact")
    if (auto linked = link_downloaded_artifact(store, paths, item, *target); !linked)
      return fail(linked.error());
  if (item.category == "memory")
    if (auto refreshed = refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
        !refreshed)
      return fail(refreshed.error());
  return item.content_sha256;
}

Result<std::string> apply_remote_item(storage::file_store::FileStore& store, const UserScopePaths& paths,
                                      const RemoteItem& item, std::string_view content) {
  if (is_conflict_or_restore_copy(item))
    TLOG_DEBUG(kLogTarget, "[cloud-sync] applying preserved conflict item {} as its own logical item",
               item.id);
  Status applied;
  if (item.category == "skill") {
    applied = projects::is_top_level_skill_item(item) && !is_conflict_or_restore_copy(item)
                  ? apply_skill_package(paths, item, content)
                  : apply_file(paths, item, content);
  } else if (item.category == "memory") {
    applied = apply_file(paths, item, content);
    if (applied) applied = refresh_project_memory_index(paths, projects::copy_target_for_kind(item));
  } else if (item.category == "artifact") {
    auto target = projects::file_item_target(roots_of(paths), item);
    if (!target) return fail(target.error());
    applied = write_bytes_into_target(*target, content);
    if (applied) applied = link_downloaded_artifact(store, paths, item, *target);
  } else if (item.category == "employee") {
    applied = apply_employee(paths, item, content);
  } else if (item.category == "schedule") {
    applied = apply_schedule(paths, item, content);
  } else if (item.category == "conversation") {
    applied = apply_conversation_snapshot(store, paths, item, content);
  } else {
    return fail("不支持的云同步类别：" + item.category);
  }
  if (!applied) return fail(applied.error());
  return local_content_fingerprint(store, paths, item);
}

}  // namespace tarvo::server::cloud_sync
