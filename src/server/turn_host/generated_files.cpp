#include "server/turn_host/generated_files.h"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "common/markdown_links.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/path_access_policy.h"
#include "server/conversation_artifacts.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/file_links.h"
#include "server/turn_host/generated_file_cards.h"
#include "server/turn_host/log_target.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/paths.h"

namespace tarvo::server::turn_host {

namespace fs = std::filesystem;
using storage::file_store::FileEntry;
using storage::file_store::FileStorageRoot;
using storage::file_store::FileStore;

namespace {

constexpr std::string_view kTarget = kChatRuntimeLogTarget;

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Judges where a path that may not exist would land: links of the existing part followed.
fs::path landing(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Strictly below the root, compared component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::optional<std::string> member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> view_text(const std::optional<nlohmann::json>& view, const char* key) {
  if (!view || !view->is_object()) return std::nullopt;
  auto it = view->find(key);
  if (it == view->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> view_size(const std::optional<nlohmann::json>& view) {
  if (!view || !view->is_object()) return std::nullopt;
  auto it = view->find("fileSize");
  if (it == view->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The file's place: the location on disk and how the index refers to it.
struct Placement {
  fs::path location;
  std::string stored_path;
  std::string scope;
  std::optional<FileStorageRoot> root;
};

struct MetaValues {
  std::string file_name, file_type, category;
  std::uint64_t file_size = 0;
};

std::string last_component_name(const std::string& path_text) {
  const fs::path name = fs::path(slashes(path_text)).filename();
  const std::string text = name.string();
  if (text.empty() || !unicode::is_valid_utf8(text)) return {};
  return text;
}

// Copies an outside file into the conversation's generated/ folder; the message of a failure is what the
// warning shows.
Result<Placement> import_outside_file(FileStore& store, const std::string& conversation_id,
                                      const fs::path& source, const std::string& file_name) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec) return fail("读取生成文件失败: " + ec.message());
  if (!fs::is_regular_file(status)) return fail("生成文件不是常规文件");
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return fail("读取生成文件失败: " + ec.message());
  if (size > kGeneratedFileImportLimit)
    return fail("生成文件超过 " + std::to_string(kGeneratedFileImportLimit / (1024 * 1024)) +
                " MB，无法登记为会话预览");
  std::string last = last_component_name(file_name);
  if (last.empty()) last = "generated-file";
  const std::string copy_name = new_uuid_v4_text() + "-" + last;
  const std::string stored_path = "generated/" + copy_name;
  auto checked = storage::file_store::check_store_conversation_id(conversation_id);
  if (!checked) return fail("无效的会话生成文件路径");
  const fs::path target = storage::file_store::conversation_dir(store.root(), *checked) / "generated" / copy_name;
  if (!target.has_parent_path()) return fail("无效的会话生成文件路径");
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("创建会话生成文件目录失败: " + ec.message());
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(target, ignored);  // no half-written copy stays behind
    return fail("登记生成文件失败: " + ec.message());
  }
  return Placement{target, stored_path, "conversation", std::nullopt};
}

bool may_read(const ChatRuntime& runtime, const fs::path& path) {
  if (!runtime.permission_store) return false;
  auto snapshot = runtime.permission_store->snapshot_path_permissions();
  runtime::tools::PathPermissionContext context;
  context.allow_rules = std::move(snapshot.grants);
  for (auto& dir : snapshot.working_dirs)
    context.additional_dirs.push_back(runtime::tools::PathRoot{std::move(dir.path), dir.persistent});
  return runtime::tools::check_path_access(path, runtime::permissions::PathAccessOp::Read, context).kind ==
         runtime::tools::PathAccessDecision::Kind::Allow;
}

// Under the writer mutex from the load to the write; a missing entry is "generated file <id> in
// conversation <conv>".
Status change_generated_entry(FileStore& store, const std::string& conversation_id, const std::string& file_id,
                              const std::function<void(FileEntry&)>& change) {
  auto guard = store.writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  auto entries = FileStore::load_file_entries(store.root(), conversation_id);
  if (!entries) return fail(entries.error().to_error());
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const FileEntry& e) { return e.id == file_id && e.source == "generated"; });
  if (it == entries->end()) return fail("generated file " + file_id + " in conversation " + conversation_id);
  change(*it);
  if (auto written = FileStore::write_file_index(store.root(), conversation_id, *entries); !written)
    return fail(written.error().to_error());
  return {};
}

void bind_to_message(FileStore& store, const std::optional<nlohmann::json>& known, const std::string& conversation_id,
          const std::string& file_id, const std::string& message_id) {
  auto bound = view_text(known, "messageId");
  if (bound && !bound->empty()) return;
  if (auto attached = store.attach_generated_file_to_message(file_id, conversation_id, message_id); !attached)
    TLOG_WARN(kTarget, "[generated-files] failed to bind existing fileId={} to message {}: {}", file_id, message_id,
              attached.error().full_text());
}

class Registration {
 public:
  Registration(FileStore& store, const ChatRuntime& runtime, std::string conversation_id,
               std::string message_id)
      : store_(store),
        runtime_(runtime),
        conversation_id_(std::move(conversation_id)),
        message_id_(std::move(message_id)),
        root_(conversation_storage_root(runtime, conversation_id_)),
        canonical_root_(root_.path.empty() ? fs::path() : canonicalize_or_unchanged(fs::path(root_.path))) {}

  void one(const nlohmann::json& meta) {
    auto file_id = file_meta_text(meta, {"fileId", "file_id"});
    if (!file_id) return;
    std::optional<nlohmann::json> known;
    if (auto found = storage::file_store::find_generated_file_value(store_.root(), *file_id, conversation_id_);
        found && *found)
      known = std::move(**found);

    auto stored_path = file_meta_text(meta, {"storedPath", "stored_path"});
    if (!stored_path) {
      if (known) refresh_metadata(meta, *file_id, known);
      return;
    }

    std::string file_name;
    if (auto given = file_meta_text(meta, {"fileName", "file_name"})) file_name = *given;
    else if (auto last = last_component_name(*stored_path); !last.empty()) file_name = last;
    else if (auto name = view_text(known, "fileName")) file_name = *name;
    else file_name = "generated-file";

    auto placement = place(*file_id, *stored_path, file_name);
    if (!placement) return;

    MetaValues values;
    values.file_name = file_name;
    values.file_type = file_meta_text(meta, {"actualFormat", "actual_format", "fileType", "file_type"}).value_or("file");
    if (auto size = file_meta_size(meta)) {
      values.file_size = *size;
    } else {
      std::error_code ec;
      const auto on_disk = fs::file_size(placement->location, ec);
      values.file_size = ec ? 0 : static_cast<std::uint64_t>(on_disk);
    }
    values.category = file_meta_text(meta, {"category"}).value_or("file");

    if (!known) {
      record_new(*file_id, *placement, values);
      return;
    }
    refresh_location(*file_id, *placement, values, known);
  }

 private:
  // Steps of finding the file: a form relative to the storage root, or an authorised import.
  std::optional<Placement> place(const std::string& file_id, const std::string& stored_path,
                                 const std::string& file_name) {
    const fs::path given(stored_path);
    fs::path file_path;
    std::optional<std::string> relative;
    if (given.is_absolute()) {
      file_path = canonicalize_or_unchanged(given);
      if (lies_under(file_path, canonical_root_))
        relative = slashes(file_path.lexically_relative(canonical_root_).generic_string());
    } else if (!canonical_root_.empty()) {
      const std::string rel = slashes(stored_path);
      // A relative path still has to land under the root ("../x", a link out of it): otherwise it is an
      // outside file like any other.
      file_path = landing(canonical_root_ / rel);
      if (lies_under(file_path, canonical_root_)) relative = rel;
    } else {
      // Relative to nothing: there is no file to judge, let alone import.
      TLOG_WARN(kTarget, "[generated-files] skipping FileMeta outside authorized storage fileId={} path={}", file_id,
                stored_path);
      return std::nullopt;
    }

    if (!relative) {
      if (!may_read(runtime_, file_path)) {
        TLOG_WARN(kTarget, "[generated-files] skipping FileMeta outside authorized storage fileId={} path={}", file_id,
                  stored_path);
        return std::nullopt;
      }
      auto imported = import_outside_file(store_, conversation_id_, file_path, file_name);
      if (!imported) {
        TLOG_WARN(kTarget, "[generated-files] cannot import external artifact fileId={} source={}: {}", file_id,
                  file_path.string(), imported.error().message());
        return std::nullopt;
      }
      TLOG_INFO(kTarget, "[generated-files] imported authorized external artifact fileId={} source={}", file_id,
                file_path.string());
      return std::move(*imported);
    }

    auto resolved = storage::resolve_stored_file(fs::path(root_.path), *relative);
    if (!resolved) {
      TLOG_WARN(kTarget, "[generated-files] skipping unavailable FileMeta fileId={} storedPath={}: {}", file_id,
                *relative, resolved.error().full_text());
      return std::nullopt;
    }
    return Placement{*resolved, *relative, "workspace", root_};
  }

  void record_new(const std::string& file_id, const Placement& placement, const MetaValues& values) {
    storage::file_store::NewGeneratedFile file;
    file.file_id = file_id;
    file.conversation_id = conversation_id_;
    file.message_id = message_id_;
    file.file_name = values.file_name;
    file.stored_path = placement.stored_path;
    file.file_type = values.file_type;
    file.file_size = values.file_size;
    file.category = values.category;
    file.version = 1;
    file.is_latest = true;
    if (auto added = store_.add_file_entry(std::move(file), placement.scope, placement.root); !added)
      TLOG_WARN(kTarget, "[generated-files] failed to register FileMeta fileId={} storedPath={}: {}", file_id,
                placement.stored_path, added.error().full_text());
  }

  void refresh_location(const std::string& file_id, const Placement& placement, const MetaValues& values,
                        const std::optional<nlohmann::json>& known) {
    std::optional<fs::path> old_location;
    bool links_rewritten = false;
    const nlohmann::json* old_root = nullptr;
    if (auto it = known->find("storageRoot"); it != known->end() && it->is_object()) old_root = &*it;
    if (old_root && member_text(*old_root, "kind") == "cloudDownload") {
      const std::string root_path = member_text(*old_root, "path").value_or("");
      const fs::path old = fs::path(root_path) / slashes(view_text(known, "storedPath").value_or(""));
      if (landing(old) != landing(placement.location)) {
        old_location = old;
        if (runtime_.user_storage) {
          if (auto paths = runtime_.user_storage->paths()) {
            auto rewritten = rewrite_file_links_in_messages(store_, paths->home_root, conversation_id_, old,
                                                            placement.location);
            if (rewritten)
              links_rewritten = true;
            else
              TLOG_WARN(kTarget, "[generated-files] failed to refresh message marker for fileId={}: {}", file_id,
                        rewritten.error().full_text());
          }
        }
      }
    }

    auto changed = change_generated_entry(store_, conversation_id_, file_id, [&](FileEntry& e) {
      e.file_name = values.file_name;
      e.stored_path = placement.stored_path;
      e.file_type = values.file_type;
      e.file_size = values.file_size;
      e.category = values.category;
      e.storage_scope = placement.scope;
      e.storage_root = placement.root;
      e.cloud_sync_logical_key.reset();
      e.cloud_sync_local_override = true;
    });
    if (!changed) {
      TLOG_WARN(kTarget, "[generated-files] failed to refresh location for fileId={}: {}", file_id,
                changed.error().full_text());
      return;
    }

    if (auto recorded = record_conversation_artifacts(store_, conversation_id_, file_id, true); !recorded) {
      TLOG_WARN(kTarget, "[generated-files] failed to refresh message payload for fileId={}: {}", file_id,
                recorded.error().full_text());
    } else if (old_location && links_rewritten) {
      std::error_code ec;
      fs::remove(*old_location, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        TLOG_WARN(kTarget, "[generated-files] failed to remove replaced cloud download fileId={} path={}: {}",
                  file_id, old_location->string(), ec.message());
    }
    bind_to_message(store_, known, conversation_id_, file_id, message_id_);
  }

  void refresh_metadata(const nlohmann::json& meta, const std::string& file_id,
                        const std::optional<nlohmann::json>& known) {
    MetaValues values;
    values.file_name = file_meta_text(meta, {"fileName", "file_name"})
                           .value_or(view_text(known, "fileName").value_or("generated-file"));
    values.file_type = file_meta_text(meta, {"actualFormat", "actual_format", "fileType", "file_type"})
                           .value_or(view_text(known, "fileType").value_or("file"));
    values.file_size = file_meta_size(meta).value_or(view_size(known).value_or(0));
    values.category = file_meta_text(meta, {"category"}).value_or(view_text(known, "category").value_or("file"));
    auto changed = change_generated_entry(store_, conversation_id_, file_id, [&](FileEntry& e) {
      e.file_name = values.file_name;
      e.file_type = values.file_type;
      e.file_size = values.file_size;
      e.category = values.category;
    });
    if (!changed)
      TLOG_WARN(kTarget, "[generated-files] failed to refresh metadata for fileId={}: {}", file_id,
                changed.error().full_text());
    bind_to_message(store_, known, conversation_id_, file_id, message_id_);
  }

  FileStore& store_;
  const ChatRuntime& runtime_;
  std::string conversation_id_;
  std::string message_id_;
  FileStorageRoot root_;
  fs::path canonical_root_;
};

std::optional<std::string> meta_id(const nlohmann::json& meta) { return file_meta_text(meta, {"fileId", "file_id"}); }

}  // namespace

std::optional<std::string> file_meta_text(const nlohmann::json& meta, std::initializer_list<const char*> keys) {
  if (!meta.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) continue;
    const std::string_view trimmed = unicode::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> file_meta_size(const nlohmann::json& meta) {
  if (!meta.is_object()) return std::nullopt;
  for (const char* key : {"fileSize", "file_size"}) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return v;
      continue;
    }
    // A negative size describes no file.
    if (const auto v = it->get<std::int64_t>(); v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

FileStorageRoot conversation_storage_root(const ChatRuntime& runtime, const std::string& conversation_id) {
  if (auto folder = ensure_default_folder(runtime.meta_reader.get(), conversation_id)) {
    return FileStorageRoot{folder->kind == "default" ? "defaultFolder" : "authorizedWorkspace",
                           folder->path.string(), folder->display_name};
  }
  const fs::path root = runtime.file_manager ? runtime.file_manager->workspace_root() : fs::path();
  return FileStorageRoot{"workspacePath", root.string(), std::nullopt};
}

void register_generated_files(FileStore& store, const ChatRuntime& runtime, const std::string& conversation_id,
                              const std::string& message_id, const std::vector<nlohmann::json>& file_metas) {
  Registration registration(store, runtime, conversation_id, message_id);
  for (const auto& meta : file_metas) registration.one(meta);
}

Result<std::vector<nlohmann::json>> load_generated_files(FileStore& store, const std::vector<std::string>& ids,
                                                         const std::vector<nlohmann::json>& file_metas) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  const fs::path conversations = store.root() / "conversations";
  std::error_code ec;
  const auto folder = fs::status(conversations, ec);
  if (ec || !fs::exists(folder)) return std::vector<nlohmann::json>{};

  std::vector<nlohmann::json> taken;
  fs::directory_iterator it(conversations, ec);
  if (ec) return fail(Error("cannot list " + conversations.string(), Error(ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error("cannot list " + conversations.string(), Error(ec.message())));
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    const std::string conversation_id = it->path().filename().string();
    auto entries = FileStore::load_file_entries(store.root(), conversation_id);
    if (!entries) return fail(entries.error().to_error());
    for (const auto& entry : *entries)
      if (entry.source == "generated" && wanted.count(entry.id)) taken.push_back(storage::file_store::file_entry_to_json(entry));
    if (taken.size() == ids.size()) break;
  }
  auto created = [](const nlohmann::json& view) {
    auto at = view.find("createdAt");
    return at != view.end() && at->is_string() ? at->get<std::string>() : std::string();
  };
  std::stable_sort(taken.begin(), taken.end(),
                   [&](const nlohmann::json& a, const nlohmann::json& b) { return created(a) < created(b); });
  return generated_file_items_from_views(taken, file_metas);
}

std::vector<nlohmann::json> generated_file_items_from_views(const std::vector<nlohmann::json>& views,
                                                            const std::vector<nlohmann::json>& file_metas) {
  static constexpr const char* kCardKeys[] = {"id",       "fileName", "filePath",  "storageScope",  "storageRoot",
                                              "fileType", "fileSize", "category",  "version",       "isLatest",
                                              "createdAt", "createdByStep", "description"};
  const nlohmann::json delivered(file_metas);
  std::vector<nlohmann::json> items;
  items.reserve(views.size());
  for (const auto& view : views) {
    nlohmann::json item = nlohmann::json::object();
    for (const char* key : kCardKeys)
      if (auto it = view.find(key); it != view.end() && !it->is_null()) item[key] = *it;
    const std::string id = item.value("id", std::string());
    for (const auto& meta : file_metas) {
      if (meta_id(meta) != id) continue;
      if (auto actual = file_meta_text(meta, {"actualFormat", "actual_format"})) item["actualFormat"] = *actual;
      break;
    }
    apply_delivery_degradation(item, delivered);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tarvo::server::turn_host
