#include "storage/file_store/conversation_listing.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/content_filter.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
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

namespace {

// An entry's place in the list: the pin and the first 32 bytes of updatedAt, big-endian in four words, with
// its length, so that ordering thousands of entries compares small keys side by side instead of chasing
// each entry's string. Texts of at most 32 bytes are ordered by the key alone (zero padding and the length
// give the byte order, a prefix before the longer text); longer texts that agree on the key are compared
// whole.
struct ListKey {
  std::array<std::uint64_t, 4> time{};
  std::uint32_t length = 0;
  std::uint32_t index = 0;
  bool pinned = false;
};

ListKey list_key(const ConversationIndexEntry& e, std::uint32_t index) {
  ListKey key;
  key.index = index;
  key.pinned = e.is_pinned;
  const std::string& t = e.updated_at;
  key.length = static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), UINT32_MAX));
  for (std::size_t i = 0; i < 32 && i < t.size(); ++i)
    key.time[i / 8] |= std::uint64_t(static_cast<unsigned char>(t[i])) << (56 - 8 * (i % 8));
  return key;
}

// Texts as bytes, later first; the prefix of a longer text counts as smaller.
template <class Entries>
auto later_first(const Entries& entries) {
  return [&entries](const ListKey& a, const ListKey& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.length <= 32 && b.length <= 32) return a.length > b.length;
    return entries[a.index].updated_at > entries[b.index].updated_at;
  };
}

// The title as the list shows it. Every markup block opens with '<', so a title without one only needs its
// surrounding white space trimmed, which it rarely has.
std::string shown_title(std::string& title) {
  if (title.find('<') != std::string::npos) return strip_tool_call_markup(title);
  const std::string_view trimmed = unicode::trim(title);
  if (trimmed.size() == title.size()) return std::move(title);
  return std::string(trimmed);
}

const char* kind_name(ConversationKind kind) {
  switch (kind) {
    case ConversationKind::Employee:
      return "employee";
    case ConversationKind::ExpertTeam:
      return "expertTeam";
    case ConversationKind::Im:
      return "im";
    case ConversationKind::User:
      break;
  }
  return "user";
}

void put(nlohmann::json::object_t& object, const char* key, nlohmann::json value) {
  object.emplace_hint(object.end(), key, std::move(value));
}

// The active entries in list order: pinned first, then the latest `updatedAt`; ties keep the index's order.
std::vector<ListKey> active_order(const std::vector<ConversationIndexEntry>& entries) {
  std::vector<ListKey> shown;
  shown.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_archived) shown.push_back(list_key(entries[i], static_cast<std::uint32_t>(i)));
  const auto later = later_first(entries);
  std::stable_sort(shown.begin(), shown.end(), [&later](const ListKey& a, const ListKey& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return later(a, b);
  });
  return shown;
}

// The entries are visited in list order, which is no order in memory: the one a few places ahead is fetched
// while this one is written.
void prefetch_ahead(const std::vector<ConversationIndexEntry>& entries, const std::vector<ListKey>& shown,
                    std::size_t k) {
  if (k + 4 >= shown.size()) return;
  const ConversationIndexEntry& ahead = entries[shown[k + 4].index];
  for (std::size_t line = 0; line < sizeof ahead; line += 64)
    __builtin_prefetch(reinterpret_cast<const char*>(&ahead) + line);
  __builtin_prefetch(ahead.title.data());
}

}  // namespace

Result<std::vector<nlohmann::json>> list_conversation_summaries(const std::filesystem::path& root) {
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  const std::vector<ListKey> shown = active_order(*entries);
  // Each object is built in key order straight into its map, from the entry's own strings: no temporary
  // values, no copies of the texts.
  std::vector<nlohmann::json> out;
  out.reserve(shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) {
    prefetch_ahead(*entries, shown, k);
    ConversationIndexEntry& e = (*entries)[shown[k].index];
    nlohmann::json item(nlohmann::json::value_t::object);
    auto& object = item.get_ref<nlohmann::json::object_t&>();
    put(object, "createdAt", std::move(e.created_at));
    put(object, "id", std::move(e.id));
    put(object, "isArchived", false);
    put(object, "isPinned", e.is_pinned);
    put(object, "kind", kind_name(e.kind));
    if (e.pinned_at) put(object, "pinnedAt", std::move(*e.pinned_at));
    if (e.source_label) put(object, "sourceLabel", std::move(*e.source_label));
    if (e.source_project)
      put(object, "sourceProject",
          nlohmann::json{{"id", std::move(e.source_project->id)},
                         {"name", std::move(e.source_project->name)}});
    put(object, "title", shown_title(e.title));
    put(object, "updatedAt", std::move(e.updated_at));
    if (e.workspace_name) put(object, "workspaceName", std::move(*e.workspace_name));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::string> list_conversation_summaries_text(const std::filesystem::path& root) {
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  const std::vector<ListKey> shown = active_order(*entries);
  // The same members in the same (sorted) order as the objects above, written straight out.
  std::string out;
  out.reserve(2 + shown.size() * 256);
  out += '[';
  for (std::size_t k = 0; k < shown.size(); ++k) {
    prefetch_ahead(*entries, shown, k);
    ConversationIndexEntry& e = (*entries)[shown[k].index];
    if (k) out += ',';
    out += "{\"createdAt\":";
    append_json_quoted(e.created_at, out);
    out += ",\"id\":";
    append_json_quoted(e.id, out);
    out += e.is_pinned ? ",\"isArchived\":false,\"isPinned\":true,\"kind\":\""
                       : ",\"isArchived\":false,\"isPinned\":false,\"kind\":\"";
    out += kind_name(e.kind);
    out += '"';
    if (e.pinned_at) {
      out += ",\"pinnedAt\":";
      append_json_quoted(*e.pinned_at, out);
    }
    if (e.source_label) {
      out += ",\"sourceLabel\":";
      append_json_quoted(*e.source_label, out);
    }
    if (e.source_project) {
      out += ",\"sourceProject\":{\"id\":";
      append_json_quoted(e.source_project->id, out);
      out += ",\"name\":";
      append_json_quoted(e.source_project->name, out);
      out += '}';
    }
    out += ",\"title\":";
    append_json_quoted(shown_title(e.title), out);
    out += ",\"updatedAt\":";
    append_json_quoted(e.updated_at, out);
    if (e.workspace_name) {
      out += ",\"workspaceName\":";
      append_json_quoted(*e.workspace_name, out);
    }
    out += '}';
  }
  out += ']';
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
