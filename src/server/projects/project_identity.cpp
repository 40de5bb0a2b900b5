/*
 * Settles one project identity per workspace folder in a single pass over the indexed
 * conversations. Conversations with a folder of their own become candidates, candidates of the
 * same directory form a group, and each group gets an identity, a binding and updated
 * conversations before the next one is handled. The loaded bindings are shared by all groups, so a
 * later group sees what an earlier one added. Conversations are written as the loop runs, but the
 * bindings file is saved once at the end.
 */
#include "server/projects/project_identity.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/memory/project_memory.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;
namespace fs_store = storage::file_store;

namespace {

constexpr std::string_view kLogTarget = "cloud_sync";

struct Candidate {
  std::string conversation_id;
  fs_store::PersistedAuthorizedWorkspace workspace;
  std::optional<fs_store::ConversationSourceProject> source;
};

struct Identity {
  std::string id, name;
};

// Picks the valid source project that most members carry. Members with ids b, a, b give b with two
// votes; b, a is a tie and gives a. None when no member has a valid one.
std::optional<Identity> vote(const std::vector<const Candidate*>& group) {
  std::map<std::string, std::pair<std::size_t, std::string>> table;
  for (const Candidate* member : group) {
    if (!member->source || !is_valid_project_identity(member->source->id, member->source->name)) continue;
    // An id already in the table keeps its first name, so where names differ the earliest member
    // in the group decides.
    auto [it, inserted] = table.try_emplace(member->source->id, 0, member->source->name);
    ++it->second.first;
  }
  // The map is ordered by id, so a strict comparison keeps the smaller id on a tie.
  std::optional<Identity> best;
  std::size_t best_count = 0;
  for (const auto& [id, entry] : table) {
    if (entry.first > best_count) {
      best_count = entry.first;
      best = Identity{id, entry.second};
    }
  }
  return best;
}

bool is_identifier(std::string_view text) { return runtime::memory::is_valid_memory_id(text); }

}  // namespace

Result<std::vector<std::string>> list_all_conversation_ids(fs_store::FileStore& store) {
  auto entries = fs_store::read_global_index(store.root());
  if (!entries) return fail(entries.error());
  std::vector<std::string> ids;
  for (const auto& entry : *entries) ids.push_back(entry.id);
  // The sorted order carries through to the candidates, so a group's leader is its member with the
  // smallest conversation id, whatever order the index has.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::uint64_t> resolve_local_project_identity(fs_store::FileStore& store, const ProjectRoots& roots) {
  auto listed = list_all_conversation_ids(store);
  if (!listed) return fail(listed.error());
  const std::vector<std::string>& ids = *listed;

  const fs::path default_folder = roots.home_root / "defaultFolder";
  std::vector<Candidate> candidates;
  for (const std::string& id : ids) {
    auto meta = fs_store::read_conversation_meta(store.root(), id);
    if (!meta) {
      TLOG_WARN(kLogTarget,
                "[cloud-sync] failed to inspect local project identity: conversation_id={}, error={}", id,
                meta.error().full_text());
      // An unreadable conversation is left out of the grouping and the vote, and the others still
      // go on.
      continue;
    }
    if (!meta->authorized_workspace ||
        is_same_directory(meta->authorized_workspace->root_path, default_folder))
      continue;
    candidates.push_back(Candidate{id, *meta->authorized_workspace, meta->source_project});
  }

  auto mappings = read_memory_project_mappings(roots.user_root);
  // Unreadable mappings count as empty because they only feed a late fallback. Unreadable bindings
  // end the call instead, since saving would replace the file with an incomplete map.
  const CloudMemoryProjectMappings memory = mappings ? std::move(*mappings) : CloudMemoryProjectMappings{};
  auto bindings = load_project_bindings(roots.user_root);
  if (!bindings) return fail(bindings.error());

  std::uint64_t written = 0;
  bool bindings_changed = false;
  std::vector<bool> grouped(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (grouped[i]) continue;
    const Candidate& leader = candidates[i];
    const fs::path leader_root(leader.workspace.root_path);
    // Pointers into candidates stay valid because the vector no longer changes once grouping
    // starts.
    std::vector<const Candidate*> group{&leader};
    grouped[i] = true;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (grouped[j] || !is_same_directory(leader_root, candidates[j].workspace.root_path)) continue;
      grouped[j] = true;
      group.push_back(&candidates[j]);
    }

    std::optional<Identity> identity;
    // An existing binding outranks the vote, so its name also replaces differing names in the
    // group's conversations.
    if (auto bound = find_binding_for_directory(*bindings, leader_root))
      identity = Identity{bound->first, bound->second.project_name};
    if (!identity) identity = vote(group);
    if (!identity) {
      auto bucket = memory.buckets.find(runtime::memory::project_memory_key(leader_root));
      // The bucket name becomes the project id only if it passes the memory id check; otherwise a
      // new id is made below.
      if (bucket != memory.buckets.end() && is_identifier(bucket->second))
        identity = Identity{bucket->second, sanitize_project_name(leader.workspace.display_name)};
    }
    if (!identity)
      identity = Identity{"cloud-project-" + new_uuid_v4_text(),
                          sanitize_project_name(leader.workspace.display_name)};

    const auto current = bindings->projects.find(identity->id);
    const CloudProjectBinding* current_binding =
        current == bindings->projects.end() ? nullptr : &current->second;
    // A binding already rooted in this directory is kept whole, so another spelling of the path or
    // a later authorized_at causes no rewrite. Otherwise the id is bound to this folder with the
    // leader's authorized_at as linkedAt.
    CloudProjectBinding next =
        current_binding && is_same_directory(current_binding->root_path, leader_root)
            ? *current_binding
            : CloudProjectBinding{identity->name, leader_root, leader.workspace.authorized_at};
    if (binding_differs(current_binding, next)) {
      bindings->projects.insert_or_assign(identity->id, std::move(next));
      bindings_changed = true;
    }

    for (const Candidate* member : group) {
      // Both id and name must match: a conversation with the right id but a different name is
      // written again.
      if (member->source && member->source->id == identity->id && member->source->name == identity->name)
        continue;
      if (auto set = store.set_source_project(
              member->conversation_id, fs_store::ConversationSourceProject{identity->id, identity->name});
          !set)
        return fail(set.error());
      ++written;
    }
  }
  // If a conversation write failed above, this is not reached; a new id already stored in some
  // conversations can then be found by the vote on the next run.
  if (bindings_changed) {
    if (auto saved = save_project_bindings(roots.user_root, *bindings); !saved) return fail(saved.error());
  }
  return written;
}

}  // namespace tarvo::server::projects
