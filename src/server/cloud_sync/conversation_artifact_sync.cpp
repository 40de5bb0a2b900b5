/*
 * Works through the conversation listing and keeps its progress on disk, so later calls continue
 * the work. Each conversation has a marker file, whose presence ends the work on it, and beside it
 * a retry file with the time of the last attempt that left it pending. Linking comes first, then
 * the messages are read again, their links checked and legacy artifacts indexed; the marker or
 * retry time is written last. An error ends the whole call, and a conversation stopped before its
 * marker was written is taken up again by a later one.
 */
#include "server/cloud_sync/conversation_artifact_sync.h"

#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digits.h"
#include "common/markdown_links.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "sharing/share_candidates.h"
#include "sharing/share_turns.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/legacy_artifact_index.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/projects/memory_entry_file.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

// A failed status query or a folder of that name counts as no marker, so the conversation is
// processed instead of skipped.
bool marker_present(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Without a readable retry file there is nothing to wait for.
bool waiting_for_retry(const fs::path& retry_file, std::int64_t now) {
  auto text = projects::read_project_memory_file(retry_file);
  return text && backfill_retry_pending(*text, now);
}

// Goes from each message's generatedFiles list to the stored entries. Only entries the store
// reports as changed are counted; list elements without a text id and ids with no entry are passed
// over.
Result<std::uint64_t> link_listed_entries(file_store::FileStore& store, std::string_view conversation_id,
                                          const std::vector<file_store::StoredMessage>& messages) {
  std::uint64_t linked = 0;
  for (const auto& message : messages) {
    if (!message.content.is_object()) continue;
    auto list = message.content.find("generatedFiles");
    if (list == message.content.end() || !list->is_array()) continue;
    for (const auto& element : *list) {
      const std::string* file_id = json_text_member(element, "id");
      if (file_id == nullptr) continue;
      auto entry = file_store::find_generated_file_value(store.root(), *file_id, conversation_id);
      if (!entry) return fail(entry.error());
      if (!*entry) continue;
      // An entry that already names a message keeps it, even when another message lists it too.
      if (const std::string* owner = json_text_member(**entry, "messageId");
          owner != nullptr && !owner->empty())
        continue;
      auto changed = store.attach_generated_file_to_message(*file_id, conversation_id, message.id);
      if (!changed) return fail(changed.error());
      if (*changed) ++linked;
    }
  }
  return linked;
}

// A root as given and, if it can be resolved on disk, with symbolic links followed. A root that
// does not exist has no canonical form and is compared by its given path alone.
struct CheckRoot {
  fs::path path;
  std::optional<fs::path> canonical;
};

// Climbs from the parent folder to the nearest one that exists and resolves it. For
// /ws/link/gone/x.txt, with gone missing and link pointing to /data, the result is /data.
std::optional<fs::path> canonical_ancestor(const fs::path& path) {
  for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    auto canonical = fs::canonical(at, ec);
    if (!ec) return canonical;
    // The file system root is its own parent, so the climb has to stop here if even that cannot be
    // resolved.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// A local link that points inside one of the roots but at nothing there keeps the conversation pending.
bool destination_unresolved(const std::string& destination, const std::vector<CheckRoot>& roots,
                            const std::vector<fs::path>& canonical_roots) {
  if (sharing::resolve_artifact_link_file(destination, canonical_roots)) return false;
  const auto cleaned = clean_link_target(destination);
  if (!cleaned) return false;
  const fs::path target(*cleaned);
  // A relative target cannot be compared with the roots, so failing to resolve is enough to keep
  // the conversation pending.
  if (!target.is_absolute()) return true;
  const auto ancestor = canonical_ancestor(target);
  for (const auto& root : roots) {
    if (starts_with_components(target, root.path)) return true;
    if (root.canonical && starts_with_components(target, *root.canonical)) return true;
    // Catches a missing file behind a symbolic link: with /tmp/l pointing to the root /ws,
    // /tmp/l/gone.txt lies under /ws only once its folder is resolved.
    if (ancestor && root.canonical && starts_with_components(*ancestor, *root.canonical)) return true;
  }
  return false;
}

// Only visible assistant answers that are not compact summaries are read; the first unresolved
// link settles the result.
bool links_resolve(const std::vector<file_store::StoredMessage>& messages,
                   const std::vector<CheckRoot>& roots, const std::vector<fs::path>& canonical_roots) {
  for (const auto& message : messages) {
    if (message.role != "assistant" || message.is_compact_summary.value_or(false) ||
        !sharing::has_visible_content(message))
      continue;
    const std::string text = file_store::stored_message_text(message);
    for (const auto& link : walk_markdown_links(text))
      if (destination_unresolved(link.destination, roots, canonical_roots)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_time(std::string_view text) {
  return parse_unsigned<std::uint64_t>(unicode::trim(text));
}

// With a stored time of 1000000, a now of 4599999 is still pending (3599999 ms passed) and 4600000
// is not. A negative now counts as 0, which keeps the unsigned subtraction valid.
bool backfill_retry_pending(std::string_view retry_text, std::int64_t now) {
  const auto at = parse_retry_time(retry_text);
  if (!at) return false;
  const std::uint64_t current = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  const std::uint64_t elapsed = *at > current ? 0 : current - *at;
  return elapsed < kBackfillRetryWindowMs;
}

Result<std::uint64_t> sync_conversation_artifacts(file_store::FileStore& store, const fs::path& data_home,
                                                  const std::set<std::string>& busy_conversation_ids) {
  const fs::path& root = store.root();
  const fs::path default_folder = data_home / "defaultFolder";
  auto configured = default_folder_value(root, "workspacePath");
  if (!configured) return fail(configured.error());
  const fs::path workspace = *configured && !(*configured)->empty() ? fs::path(**configured) : default_folder;
  // Read once, so all conversations of this call are judged by, and stamped with, the same time.
  const std::int64_t now = now_unix_millis();
  auto summaries = file_store::list_conversation_summaries(root);
  if (!summaries) return fail(summaries.error());
  std::size_t processed = 0;
  std::uint64_t indexed = 0;
  for (const auto& summary : *summaries) {
    const std::string* id = json_text_member(summary, "id");
    if (id == nullptr || busy_conversation_ids.contains(*id)) continue;
    const fs::path marker = artifact_relations_marker_path(root, *id);
    fs::path retry = marker;
    retry += ".retry";
    if (marker_present(marker) || waiting_for_retry(retry, now)) continue;
    // Tested after the skips, so finished, busy and waiting conversations do not use up the limit.
    if (processed == kBackfillConversationsPerCall) break;
    auto first = file_store::load_conversation_messages(root, *id);
    if (!first) return fail(first.error());
    ++processed;
    auto linked = link_listed_entries(store, *id, *first);
    if (!linked) return fail(linked.error());
    auto meta = file_store::load_conversation_meta(root, *id);
    if (!meta) return fail(meta.error());
    std::optional<fs::path> authorized;
    if (meta->authorized_workspace) authorized = fs::path(meta->authorized_workspace->root_path);
    const auto roots =
        sharing::resolve_conversation_workspace_path(data_home, default_folder, workspace, authorized);
    // Read again after linking, so the link check and the indexing work on the records as they now
    // stand.
    auto messages = file_store::load_conversation_messages(root, *id);
    if (!messages) return fail(messages.error());
    std::map<std::string, std::size_t> positions;
    // If two messages share an id, the later position wins.
    for (std::size_t i = 0; i < messages->size(); ++i) positions[(*messages)[i].id] = i;
    const fs::path conversation_dir = root / "conversations" / *id;
    std::vector<CheckRoot> check_roots;
    std::vector<fs::path> canonical_roots;
    for (const fs::path& path :
         {roots.effective_workspace, roots.workspace_root, roots.default_folder, conversation_dir}) {
      CheckRoot check{path, std::nullopt};
      std::error_code ec;
      // A folder that cannot be resolved stays out of canonical_roots but remains in check_roots,
      // so a link into it is still recognised as pointing inside a root and at nothing.
      if (auto canonical = fs::canonical(path, ec); !ec) {
        check.canonical = canonical;
        canonical_roots.push_back(canonical);
      }
      check_roots.push_back(std::move(check));
    }
    bool resolved = links_resolve(*messages, check_roots, canonical_roots);
    auto created =
        index_legacy_artifacts(store, *id, *messages, positions, roots, conversation_dir, resolved);
    if (!created) return fail(created.error());
    indexed += *created + *linked;
    if (resolved) {
      // The marker goes first: if removing the retry file then fails, the marker already ends the
      // work, since its presence alone skips the conversation.
      if (auto written = storage::write_atomic(marker, "1"); !written) return fail(written.error());
      if (auto removed = remove_file_if_exists(retry); !removed) return fail(removed.error());
    } else {
      if (auto written = storage::write_atomic(retry, std::to_string(now)); !written)
        return fail(written.error());
      TLOG_INFO(
          kLogTarget,
          "[cloud-sync] legacy artifact backfill remains pending for unresolved references: conversation={}",
          *id);
    }
  }
  return indexed;
}

}  // namespace tarvo::server::cloud_sync
