// Conversations: one snapshot document per conversation of the file store, whose generated files travel as
// artifacts of their own; a conversation the cloud keeps as a copy under a new id takes its files along.
#include <algorithm>
#include <cerrno>
#include <string>
#include <set>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/uuid.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/conversation_artifact_sync.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "server/cloud_sync/disk_space_plan.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/preserved_artifacts.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/snapshot_apply.h"
#include "server/cloud_sync/structured_items.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/local_scan_stage.h"
#include "server/projects/memory_projects.h"
#include "server/projects/project_bindings.h"
#include "server/projects/project_identity.h"
#include "sharing/artifact_refs.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"

namespace tarvo::server::cloud_sync::kinds {

namespace {

namespace file_store = storage::file_store;
namespace fs = std::filesystem;

// What the sync failure says of a conversation whose record is there but cannot be read.
const std::string kDamagedConversationText = "对话记录无法读取（文件已损坏且没有可用的备份），请检查对话 ";
using nlohmann::json;

// Turns the conversations of the file store into sync items and answers the shared steps about
// removal, fingerprints and copies under new keys. The scan sorts the summaries, settles the cloud
// project of each conversation it reads through ProjectIdentities, then builds the snapshot bytes
// from meta and messages. The fingerprint builds its bytes by the same steps, so a change to one
// needs the same change in the other. ProjectIdentities gathers new bindings in memory while the
// scan loops, and they are saved once after the last conversation. conversation_kind() ties these
// functions into one rule record.
std::string_view updated_at(const json& summary) {
  const std::string* text = json_text_member(summary, "updatedAt");
  return text == nullptr ? std::string_view() : std::string_view(*text);
}

// A missing flag, or one that is not a boolean, counts as unpinned: "isPinned": "true" as text
// sorts with the unpinned ones.
bool pinned(const json& summary) {
  if (!summary.is_object()) return false;
  auto it = summary.find("isPinned");
  return it != summary.end() && it->is_boolean() && it->get<bool>();
}

// The cloud project of a conversation's workspace: its binding, else the stored identity, else one derived
// from the folder; bound and written back when it changed.
class ProjectIdentities {
 public:
  // Keeps references to the store and the pass input, so both must outlive this object; the
  // bindings are taken over and changed here without touching the file until save_if_changed().
  ProjectIdentities(file_store::FileStore& store, const LocalItemsPassInput& input,
                    projects::CloudProjectBindings bindings)
      : store_(store), input_(input), bindings_(std::move(bindings)) {}

  // Updates the given meta as well as the store, so the caller can build the snapshot from the
  // same object without loading it again. A conversation with no workspace, or in the default
  // folder, is left as it is and gets no binding.
  Status resolve(file_store::ConversationMeta& meta) {
    if (!meta.authorized_workspace) return {};
    const fs::path workspace = meta.authorized_workspace->root_path;
    if (projects::is_same_directory(workspace, default_folder_of(input_.data_home))) return {};
    file_store::ConversationSourceProject identity;
    // A binding for the folder wins over the identity stored in the conversation, so conversations
    // in one bound folder end up with the same project id and name.
    if (auto bound = projects::find_binding_for_directory(bindings_, workspace)) {
      identity = {bound->first, bound->second.project_name};
    } else if (meta.source_project &&
               projects::is_valid_project_identity(meta.source_project->id, meta.source_project->name)) {
      identity = *meta.source_project;
    } else {
      identity.name = projects::sanitize_project_name(meta.authorized_workspace->display_name);
      // The folder's memory bucket is tried as the id first, so that a project whose memories
      // already have a cloud bucket shares its id. A bucket that is not a plain project id is
      // passed over for a new random one, "cloud-project-" followed by a UUID.
      const auto mapped = mapped_bucket(runtime::memory::project_memory_key(workspace));
      identity.id =
          mapped && plain_project_id(*mapped) ? *mapped : "cloud-project-" + Uuid::new_v4().to_string();
    }
    auto existing = bindings_.projects.find(identity.id);
    projects::CloudProjectBinding keep;
    // An id already bound to this folder keeps its binding whole, authorization time included.
    // Otherwise the binding is built anew from the identity, this workspace and the time the
    // workspace was authorized.
    if (existing != bindings_.projects.end() &&
        projects::is_same_directory(existing->second.root_path, workspace))
      keep = existing->second;
    else
      keep = {identity.name, workspace, meta.authorized_workspace->authorized_at};
    const projects::CloudProjectBinding* current =
        existing == bindings_.projects.end() ? nullptr : &existing->second;
    // Marks a change when the id is new or its binding differs, so a scan that meets known folders
    // leaves the bindings file unwritten.
    if (current == nullptr || projects::binding_differs(current, keep)) {
      bindings_.projects[identity.id] = std::move(keep);
      changed_ = true;
    }
    // Compares first, so a conversation that already carries this identity is not written again on
    // each scan.
    if (!meta.source_project || meta.source_project->id != identity.id ||
        meta.source_project->name != identity.name) {
      if (auto written = store_.set_source_project(meta.id, identity); !written) return written;
      meta.source_project = identity;
    }
    return {};
  }

  // Called after the whole loop. If the scan returns early, the new bindings are lost but the
  // identities already written to conversations stay, and the next scan binds the folder again
  // from those.
  Status save_if_changed() const {
    if (!changed_) return {};
    return projects::save_project_bindings(input_.user_root, bindings_);
  }

 private:
  // Reads the mappings on the first call and keeps them for the object's lifetime; a scan in which
  // no identity has to be derived never reads them. A failed read counts as having no mappings and
  // is not retried.
  std::optional<std::string> mapped_bucket(const std::string& key) {
    if (!mappings_) {
      auto read = projects::read_memory_project_mappings(input_.user_root);
      mappings_ = read ? std::move(*read) : projects::CloudMemoryProjectMappings{};
    }
    auto it = mappings_->buckets.find(key);
    if (it == mappings_->buckets.end()) return std::nullopt;
    return it->second;
  }

  file_store::FileStore& store_;
  const LocalItemsPassInput& input_;
  // The working copy: resolve() both searches it and adds to it, which is how a later conversation
  // finds what an earlier one bound.
  projects::CloudProjectBindings bindings_;
  std::optional<projects::CloudMemoryProjectMappings> mappings_;
  bool changed_ = false;
};

// Appends one item per readable conversation that the filter lets through and that is not busy.
// Unreadable records, oversized content and failed writes return at once, so the items gathered up
// to then do not make a complete scan.
Status scan_conversations(file_store::FileStore& store, const LocalItemsPassInput& input, LocalScan& scan) {
  const projects::ProjectRoots roots{input.data_home, input.user_root};
  if (auto resolved = projects::resolve_local_project_identity(store, roots); !resolved)
    return fail(resolved.error());
  auto bindings = projects::load_project_bindings(input.user_root);
  if (!bindings) return fail(bindings.error());
  // One object serves the whole loop. Two conversations in the same unbound folder therefore share
  // an id: the first makes and binds it, the second finds that binding instead of drawing another
  // UUID.
  ProjectIdentities identities(store, input, std::move(*bindings));
  auto summaries = file_store::list_conversation_summaries(store.root());
  if (!summaries) return fail(summaries.error());
  // Pinned ones come first, then the latest updatedAt. The times are compared as text, so
  // "2024-05-02" goes before "2024-05-01", and a summary without one sorts last in its group. Ties
  // keep the order of the listing.
  std::stable_sort(summaries->begin(), summaries->end(), [](const json& a, const json& b) {
    if (pinned(a) != pinned(b)) return pinned(a);
    return updated_at(a) > updated_at(b);
  });
  for (const auto& summary : *summaries) {
    const std::string* id = json_text_member(summary, "id");
    if (id == nullptr) continue;
    const std::string key = record_logical_key(*id);
    // The filter holds logical keys and not conversation ids, so the key has to be made before the
    // check. Filtering here also spares reading the messages of conversations nobody asked for.
    if (!key_filter_allows(input.key_filter, conversation_kind().category, key)) continue;
    // A busy conversation is not read at all. It yields no item, and the two sets record that it
    // was passed over and is not simply missing.
    if (input.busy_conversation_ids.contains(*id)) {
      scan.skipped_keys.insert(state_key(conversation_kind().category, key));
      scan.held_keys.insert(state_key(conversation_kind().category, key));
      continue;
    }
    // A conversation deleted while the scan runs is left for the next cycle, which sees the deletion; a
    // record that is there but cannot be read stops the cycle, saying so.
    const auto deleted_meanwhile = [&] {
      scan.skipped_keys.insert(state_key(conversation_kind().category, key));
      scan.held_keys.insert(state_key(conversation_kind().category, key));
    };
    auto meta = file_store::load_conversation_meta(store.root(), *id);
    // ENOENT alone is taken as a deletion; any other failure falls through to the error below,
    // which names the conversation.
    if (!meta && meta.error().os_code() == ENOENT) {
      deleted_meanwhile();
      continue;
    }
    if (!meta) return fail(Error(kDamagedConversationText + *id, meta.error()));
    // Has to come before the snapshot, since it may change the source project in meta, and before
    // the reset below, since it reads the workspace that the reset clears.
    if (auto resolved = identities.resolve(*meta); !resolved) return resolved;
    // Clears the loaded meta alone, not the stored record: the workspace is a path of this device
    // and must not reach the snapshot.
    meta->authorized_workspace.reset();
    auto messages = file_store::load_conversation_messages(store.root(), *id);
    if (!messages) return fail(Error(kDamagedConversationText + *id, messages.error()));
    if (auto checked = file_store::check_conversation_id(*id);
        checked && !file_store::metadata_readable(file_store::conversation_meta_path(store.root(), *checked))) {
      deleted_meanwhile();  // gone between the two reads: its messages may be cut short
      continue;
    }
    // Done before the bytes are built, as conversation_fingerprint() does, so that both describe
    // the same content.
    sharing::rewrite_generated_file_refs(*messages);
    std::string content = conversation_snapshot_bytes(*meta, *messages);
    if (auto size = check_sync_content_size(conversation_kind().category, content.size()); !size) return size;
    scan.items.push_back(make_structured_item(conversation_kind().category, key, meta->title, std::move(content)));
  }
  return identities.save_if_changed();
}

// The key is turned back into a record id first, and a key that gives none ends the removal before
// the store is touched.
Status remove_conversation(file_store::FileStore& store, const UserScopePaths&, const LocalSyncItem& item,
                           const std::string&, bool) {
  auto id = local_record_id(item.logical_key);
  if (!id) return fail(id.error());
  return store.delete_conversation(*id);
}

// Does not resolve the project itself. The scan writes a changed identity to the store before it
// builds its bytes, so the meta loaded here already carries it.
Result<std::string> conversation_fingerprint(file_store::FileStore& store, const UserScopePaths&,
                                             const std::string& id) {
  auto meta = file_store::load_conversation_meta(store.root(), id);
  if (!meta) return fail(meta.error());
  auto messages = file_store::load_conversation_messages(store.root(), id);
  if (!messages) return fail(messages.error());
  meta->authorized_workspace.reset();
  // The form the scan hashes, without this device's paths: a copy or download recorded by any other hash
  // would look edited here, and a deletion made on another device would be answered by uploading it again.
  sharing::rewrite_generated_file_refs(*messages);
  return sha256_hex(conversation_snapshot_bytes(*meta, *messages));
}

// Decides whether the copy steps below have any work: a copy under the same key keeps its
// generated files where they are.
bool rekeyed(const LocalSyncItem& local, const RemoteItem& copy) {
  return copy.logical_key != local.logical_key;
}

// The state keys of the conversation's latest generated files.
Result<std::vector<std::string>> conversation_artifact_keys(file_store::FileStore& store,
                                                            const std::string& conversation) {
  auto views = file_store::list_latest_generated_files(store.root(), conversation);
  if (!views) return fail(views.error());
  // A set, so two files that come to the same key are listed once, and the result is in sorted
  // order.
  std::set<std::string> keys;
  for (const auto& view : *views) {
    const std::string* id = json_text_member(view, "id");
    if (id == nullptr) continue;
    auto stored = file_store::FileStore::generated_file_logical_key(store.root(), *id, conversation);
    if (!stored) return fail(stored.error());
    std::string key;
    // A file with no stored key, or an empty one, falls back to the default made from
    // conversation, file id and file name, with "artifact" standing in for a missing name.
    if (*stored && !(*stored)->empty()) {
      key = **stored;
    } else {
      const std::string* name = json_text_member(view, "fileName");
      key = default_artifact_key(conversation, *id, name != nullptr ? *name : "artifact");
    }
    // The key is shortened before the category is joined to it, so the limit applies to the
    // logical key by itself.
    keys.insert(state_key(artifact_kind().category, shorten_with_hash(key)));
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

// A copy under another key leaves its generated files' keys behind: they go with the conversation.
Result<std::vector<std::string>> copy_dropped_artifact_keys(file_store::FileStore& store,
                                                            const LocalSyncItem& local,
                                                            const RemoteItem& copy) {
  if (!rekeyed(local, copy)) return std::vector<std::string>();
  return conversation_artifact_keys(store, local.logical_key);
}

Result<std::optional<std::string>> move_copy_artifacts(file_store::FileStore& store,
                                                       const UserScopePaths& paths,
                                                       const LocalSyncItem& local, const RemoteItem& copy) {
  // An empty optional tells the caller that nothing moved and there is no new fingerprint to
  // record.
  if (!rekeyed(local, copy)) return std::optional<std::string>();
  if (auto moved =
          relocate_preserved_conversation_artifacts(store, paths, local.logical_key, record_id_here(copy));
      !moved)
    return fail(moved.error());
  // Taken after the move, so that it describes the copy as the store holds it once its files are
  // relocated.
  auto fingerprint = local_content_fingerprint(store, paths, copy);
  if (!fingerprint) return fail(fingerprint.error());
  return std::optional<std::string>(std::move(*fingerprint));
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference; C++
// makes this first build safe across threads.
const SyncItemKind& conversation_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "conversation";
    k.label = "对话";
    k.label_position = 4;
    // 64 << 20 is 67,108,864 bytes, 64 MiB; the merge limit has the same value, so the two are
    // equal until one is changed.
    k.size_limit = 64ull << 20;
    k.merge_limit = 64u << 20;
    k.settle_time = std::chrono::seconds(120);
    k.sent_when_prompted = true;
    k.record = true;
    k.apply = apply_conversation_snapshot;
    k.remove_local = remove_conversation;
    k.record_fingerprint = conversation_fingerprint;
    k.local_size = local_conversation_size;
    k.copy_dropped_keys = copy_dropped_artifact_keys;
    k.copy_moved = move_copy_artifacts;
    k.collect_local = scan_conversations;
    k.local_scan_position = 0;
    k.held_by_runs = true;
    return k;
  }();
  return kind;
}

}  // namespace tarvo::server::cloud_sync::kinds
