#include "storage/file_store/conversation_listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/content_filter.h"
#include "common/json_record.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

namespace {

Result<std::vector<ConversationIndexEntry>> read_entries(const std::filesystem::path& root) {
  auto index = read_global_index(root);
  if (!index) return fail(FileStoreError::io(index.error()).to_error());
  return index;
}

}  // namespace

Result<std::vector<nlohmann::json>> list_conversation_summaries(const std::filesystem::path& root) {
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  std::vector<const ConversationIndexEntry*> shown;
  for (const auto& e : *entries)
    if (!e.is_archived) shown.push_back(&e);
  std::stable_sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) {
    if (a->is_pinned != b->is_pinned) return a->is_pinned;
    return a->updated_at > b->updated_at;
  });
  std::vector<nlohmann::json> out;
  out.reserve(shown.size());
  for (const auto* e : shown) {
    nlohmann::json item = {{"id", e->id},
                           {"title", strip_tool_call_markup(e->title)},
                           {"createdAt", e->created_at},
                           {"updatedAt", e->updated_at},
                           {"isArchived", false},
                           {"isPinned", e->is_pinned},
                           {"kind", encode(e->kind).get<std::string>()}};
    if (e->pinned_at) item["pinnedAt"] = *e->pinned_at;
    if (e->source_label) item["sourceLabel"] = *e->source_label;
    if (e->workspace_name) item["workspaceName"] = *e->workspace_name;
    if (e->source_project)
      item["sourceProject"] = {{"id", e->source_project->id}, {"name", e->source_project->name}};
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<nlohmann::json>> list_archived_conversations(const std::filesystem::path& root) {
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  std::vector<const ConversationIndexEntry*> archived;
  for (const auto& e : *entries)
    if (e.is_archived) archived.push_back(&e);
  std::stable_sort(archived.begin(), archived.end(),
                   [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });
  std::vector<nlohmann::json> out;
  out.reserve(archived.size());
  for (const auto* e : archived)
    out.push_back({{"id", e->id}, {"title", e->title}, {"updatedAt", e->updated_at}, {"isArchived", true}});
  return out;
}

}  // namespace tarvo::storage::file_store
