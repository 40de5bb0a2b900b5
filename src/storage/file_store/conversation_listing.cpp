#include "storage/file_store/conversation_listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/content_filter.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/index_in_place.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"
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

ListKey list_key(std::string_view t, bool pinned, std::uint32_t index) {
  ListKey key;
  key.index = index;
  key.pinned = pinned;
  key.length = static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), UINT32_MAX));
  for (std::size_t i = 0; i < 32 && i < t.size(); ++i)
    key.time[i / 8] |= std::uint64_t(static_cast<unsigned char>(t[i])) << (56 - 8 * (i % 8));
  return key;
}

// Texts as bytes, later first; the prefix of a longer text counts as smaller.
// `updated_at(index)` gives an entry's whole text.
template <class UpdatedAt>
auto later_first(UpdatedAt updated_at) {
  return [updated_at](const ListKey& a, const ListKey& b) {
    // Word by word, not through the arrays' own comparison, which calls memcmp for the equality.
    for (std::size_t w = 0; w < a.time.size(); ++w)
      if (a.time[w] != b.time[w]) return a.time[w] > b.time[w];
    if (a.length <= 32 && b.length <= 32) return a.length > b.length;
    return std::string_view(updated_at(a.index)) > std::string_view(updated_at(b.index));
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

void put(nlohmann::json::object_t& object, const char* key, nlohmann::json value) {
  object.emplace_hint(object.end(), key, std::move(value));
}

// List order: pinned first, then the latest `updatedAt`; ties keep the index's order.
template <class UpdatedAt>
void sort_for_list(std::vector<ListKey>& shown, UpdatedAt updated_at) {
  const auto later = later_first(updated_at);
  std::stable_sort(shown.begin(), shown.end(), [&later](const ListKey& a, const ListKey& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return later(a, b);
  });
}

// The active entries in list order.
std::vector<ListKey> active_order(const std::vector<ConversationIndexEntry>& entries) {
  std::vector<ListKey> shown;
  shown.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_archived)
      shown.push_back(list_key(entries[i].updated_at, entries[i].is_pinned, static_cast<std::uint32_t>(i)));
  sort_for_list(shown, [&entries](std::uint32_t i) -> const std::string& { return entries[i].updated_at; });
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
    put(object, "kind", enum_name(e.kind));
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

namespace {

// One summary object of the list, its members in key order; `text` writes one of the entry's texts as a JSON
// string, `title` the title as the list shows it. Entries read whole and entries read as slices of the
// index text are written by the same members.
template <class Entry, class Text, class Title>
void append_summary(Entry& e, const Text& text, const Title& title, std::string& out) {
  out += "{\"createdAt\":";
  text(e.created_at, out);
  out += ",\"id\":";
  text(e.id, out);
  out += e.is_pinned ? ",\"isArchived\":false,\"isPinned\":true,\"kind\":\""
                     : ",\"isArchived\":false,\"isPinned\":false,\"kind\":\"";
  out += enum_name(e.kind);
  out += '"';
  if (e.pinned_at) {
    out += ",\"pinnedAt\":";
    text(*e.pinned_at, out);
  }
  if (e.source_label) {
    out += ",\"sourceLabel\":";
    text(*e.source_label, out);
  }
  if (e.source_project) {
    out += ",\"sourceProject\":{\"id\":";
    text(e.source_project->id, out);
    out += ",\"name\":";
    text(e.source_project->name, out);
    out += '}';
  }
  out += ",\"title\":";
  title(e.title, out);
  out += ",\"updatedAt\":";
  text(e.updated_at, out);
  if (e.workspace_name) {
    out += ",\"workspaceName\":";
    text(*e.workspace_name, out);
  }
  out += '}';
}

void quoted(const std::string& value, std::string& out) { append_json_quoted(value, out); }
void shown_quoted(std::string& title, std::string& out) { append_json_quoted(shown_title(title), out); }

// The list text from the entries themselves: the index in any shape the plain reader does not take.
std::string summaries_text(std::vector<ConversationIndexEntry>& entries) {
  const std::vector<ListKey> shown = active_order(entries);
  // The same members in the same (sorted) order as the objects above, written straight out.
  std::string out;
  out.reserve(2 + shown.size() * 256);
  out += '[';
  for (std::size_t k = 0; k < shown.size(); ++k) {
    prefetch_ahead(entries, shown, k);
    ConversationIndexEntry& e = entries[shown[k].index];
    if (k) out += ',';
    append_summary(e, quoted, shown_quoted, out);
  }
  out += ']';
  return out;
}

// List order is no order in memory: the entry sixteen places ahead is fetched, and the text of the one
// eight places ahead (from its id to the end of its time, where the fields the writer always makes lie
// in a file this program wrote), while this one is written.
void prefetch_slices_ahead(const std::vector<IndexEntrySlices>& entries, const std::vector<ListKey>& shown,
                           std::string_view text, std::size_t k) {
  if (k + 16 < shown.size()) {
    const char* entry = reinterpret_cast<const char*>(&entries[shown[k + 16].index]);
    for (std::size_t line = 0; line < sizeof(IndexEntrySlices); line += 64) __builtin_prefetch(entry + line);
  }
  if (k + 8 >= shown.size()) return;
  const IndexEntrySlices& e = entries[shown[k + 8].index];
  const std::size_t from = std::min({e.id.offset, e.title.offset, e.updated_at.offset});
  const std::size_t to =
      std::min<std::size_t>(from + 512, std::size_t(e.updated_at.offset) + e.updated_at.length);
  for (std::size_t at = from; at < to && at < text.size(); at += 64) __builtin_prefetch(text.data() + at);
}

// A string of the index text written as JSON: an unescaped slice is valid UTF-8 (the whole text was
// checked) without a quote, backslash or control character, so the writer would give it back unchanged.
void append_slice(const TextSlice& slice, std::string_view text, std::string& out) {
  if (slice.escaped) {
    append_json_quoted(slice.decoded(text), out);
    return;
  }
  out += '"';
  out.append(slice.raw(text));
  out += '"';
}

void append_shown_title(const TextSlice& slice, std::string_view text, std::string& out) {
  const std::string_view raw = slice.raw(text);
  if (slice.escaped || raw.find('<') != std::string_view::npos) {
    std::string title = slice.decoded(text);
    append_json_quoted(shown_title(title), out);
    return;
  }
  const std::string_view trimmed = unicode::trim(raw);
  if (trimmed.size() == raw.size()) {
    append_slice(slice, text, out);
    return;
  }
  append_json_quoted(trimmed, out);
}

// The index text with its entries as slices of it, when the plain reader takes it; nothing when the index
// needs the whole reading (absent, unreadable or unusual).
struct IndexInPlace {
  std::string text;
  std::vector<IndexEntrySlices> entries;
};
std::optional<IndexInPlace> read_index_in_place(const std::filesystem::path& root) {
  const std::filesystem::path path = global_index_path(root);
  if (!metadata_readable(path)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto entries = read_plain_global_index_slices(*text);
  if (!entries) return std::nullopt;
  return IndexInPlace{std::move(*text), std::move(*entries)};
}

// A user-made conversation of the list, by where the list text holds its id and shown title (between the
// quotes), and whether either was written with an escape.
struct ListedUser {
  std::uint32_t id_at = 0, id_length = 0, title_at = 0, title_length = 0;
  bool id_escaped = false, title_escaped = false;
};

// The list text written from the index read in place, with the user-made conversations found in it: what
// every list request needs twice (the titles the repair looks at, then the answer). `cacheable` when the
// index file did not change while it was read and is old enough that a change now would show in its time.
struct ListedIndex {
  std::filesystem::path index_path;
  IndexFileKey key;
  std::uint64_t generation = 0;
  bool cacheable = false;
  std::string text;
  std::vector<ListedUser> users;  // in list order
  // The last titles picked from this list, with the prefixes they were picked by.
  mutable std::mutex picked_mutex;
  mutable std::optional<std::pair<std::vector<std::string>, std::vector<ListedTitle>>> picked;
};

// Where a string written by `write` lies in `out`, between its quotes.
template <class Write>
void locate(std::string& out, Write write, std::uint32_t& at, std::uint32_t& length, bool& escaped) {
  const std::size_t from = out.size();
  write();
  at = static_cast<std::uint32_t>(from + 1);
  length = static_cast<std::uint32_t>(out.size() - from - 2);
  escaped = std::string_view(out).substr(at, length).find('\\') != std::string_view::npos;
}

// A file's times are only as fine as the clock tick that stamps them (two seconds on the coarsest file
// systems): a change within the tick of an earlier one can leave every time and the size as they were. A
// file whose contents changed that recently is read again at the next request instead of being remembered.
// (A change of the times alone moves the status-change time, which the key holds.)
constexpr std::int64_t kSettledSeconds = 2;

bool settled(const IndexFileKey& key) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return key.mtime_s + kSettledSeconds < now.tv_sec;
}

// The list from the index text read in place, when the plain reader takes it; the entries are about a
// hundred bytes each and no text is copied until it is written out. Nothing when the index needs the whole
// reading (absent, unreadable, unusual, or a time with an escape, which the order compares decoded).
std::shared_ptr<ListedIndex> list_in_place(const std::filesystem::path& root) {
  auto listed = std::make_shared<ListedIndex>();
  listed->index_path = global_index_path(root);
  listed->generation = global_index_write_generation();
  const std::optional<IndexFileKey> before = index_file_key(listed->index_path);
  auto index = read_index_in_place(root);
  if (!index) return nullptr;
  const std::optional<IndexFileKey> after = index_file_key(listed->index_path);
  if (before && after && *before == *after) {
    listed->key = *before;
    listed->cacheable = settled(*before);
  }
  const std::vector<IndexEntrySlices>* entries = &index->entries;
  const std::string_view t = index->text;
  std::vector<ListKey> shown;
  shown.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const IndexEntrySlices& e = (*entries)[i];
    if (e.updated_at.escaped) return nullptr;
    if (!e.is_archived)
      shown.push_back(list_key(e.updated_at.raw(t), e.is_pinned, static_cast<std::uint32_t>(i)));
  }
  sort_for_list(shown, [&](std::uint32_t i) { return (*entries)[i].updated_at.raw(t); });
  // The answer is a little longer than the entries' share of the text (the kind and flags are always
  // written): one allocation of that size.
  std::string& out = listed->text;
  out.reserve(2 + t.size() + shown.size() * 96);
  out += '[';
  for (std::size_t k = 0; k < shown.size(); ++k) {
    prefetch_slices_ahead(*entries, shown, t, k);
    const IndexEntrySlices& e = (*entries)[shown[k].index];
    if (k) out += ',';
    ListedUser user;
    const bool is_user = e.kind == ConversationKind::User;
    append_summary(
        e,
        [&](const TextSlice& slice, std::string& o) {
          if (is_user && &slice == &e.id)
            locate(o, [&] { append_slice(slice, t, o); }, user.id_at, user.id_length, user.id_escaped);
          else
            append_slice(slice, t, o);
        },
        [&](const TextSlice& slice, std::string& o) {
          locate(o, [&] { append_shown_title(slice, t, o); }, user.title_at, user.title_length,
                 user.title_escaped);
        },
        out);
    if (is_user) listed->users.push_back(user);
  }
  out += ']';
  if (listed->cacheable) {
    // Kept for later requests: no more than it holds.
    out.shrink_to_fit();
    listed->users.shrink_to_fit();
  }
  return listed;
}

// The last list made, kept while index.json stays as it was: a repeated request neither reads nor orders
// the index again. One root at a time (a program lists one store), so what it holds is one list text and
// a few words per user-made conversation.
std::mutex remembered_mutex;
std::shared_ptr<const ListedIndex> remembered;

std::shared_ptr<const ListedIndex> current_list(const std::filesystem::path& root) {
  const std::filesystem::path path = global_index_path(root);
  {
    std::lock_guard lock(remembered_mutex);
    if (remembered && remembered->index_path == path) {
      if (remembered->generation == global_index_write_generation() &&
          index_file_key(path) == std::optional<IndexFileKey>(remembered->key))
        return remembered;
      remembered.reset();
    }
  }
  std::shared_ptr<const ListedIndex> made = list_in_place(root);
  if (made && made->cacheable) {
    std::lock_guard lock(remembered_mutex);
    remembered = made;
  }
  return made;
}

// A string of the list text as its value.
std::string listed_string(const std::string& text, std::uint32_t at, std::uint32_t length, bool escaped) {
  if (!escaped) return text.substr(at, length);
  return nlohmann::json::parse(std::string_view(text).substr(at - 1, std::size_t(length) + 2)).get<std::string>();
}

// Every index the plain reader does not take: the whole reading, with its backup recovery and its errors.
Result<std::string> list_text_read_whole(const std::filesystem::path& root) {
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  return summaries_text(*entries);
}

}  // namespace

Result<std::shared_ptr<const std::string>> list_conversation_summaries_shared(const std::filesystem::path& root) {
  if (auto listed = current_list(root)) return std::shared_ptr<const std::string>(listed, &listed->text);
  auto text = list_text_read_whole(root);
  if (!text) return fail(text.error());
  return std::make_shared<const std::string>(std::move(*text));
}

Result<std::string> list_conversation_summaries_text(const std::filesystem::path& root) {
  if (auto listed = current_list(root)) return listed->text;
  return list_text_read_whole(root);
}

namespace {

// The picked entries in list order; `picked[k]` is the index of the k-th picked entry, `updated_at(i)` and
// `is_pinned(i)` read entry i.
template <class UpdatedAt>
std::vector<std::uint32_t> in_list_order(const std::vector<std::uint32_t>& picked, UpdatedAt updated_at,
                                         const std::vector<bool>& pinned) {
  std::vector<ListKey> keys;
  keys.reserve(picked.size());
  for (std::size_t k = 0; k < picked.size(); ++k)
    keys.push_back(list_key(updated_at(picked[k]), pinned[k], static_cast<std::uint32_t>(k)));
  sort_for_list(keys, [&](std::uint32_t k) { return updated_at(picked[k]); });
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const ListKey& key : keys) order.push_back(key.index);
  return order;
}

}  // namespace

Result<std::vector<ListedTitle>> find_listed_user_titles(const std::filesystem::path& root,
                                                         std::span<const std::string_view> prefixes) {
  const auto wanted = [prefixes](std::string_view title) {
    return std::any_of(prefixes.begin(), prefixes.end(), [title](std::string_view p) { return title.starts_with(p); });
  };
  // The titles as the list shows them, in its order: read from the list text itself, once for each list
  // and set of prefixes (every list request asks the same).
  if (auto listed = current_list(root)) {
    std::lock_guard lock(listed->picked_mutex);
    if (listed->picked && std::ranges::equal(listed->picked->first, prefixes)) return listed->picked->second;
    std::vector<ListedTitle> out;
    std::string decoded;
    for (const ListedUser& user : listed->users) {
      std::string_view shown = std::string_view(listed->text).substr(user.title_at, user.title_length);
      if (user.title_escaped) {
        decoded = listed_string(listed->text, user.title_at, user.title_length, true);
        shown = decoded;
      }
      if (!wanted(shown)) continue;
      out.push_back({listed_string(listed->text, user.id_at, user.id_length, user.id_escaped), std::string(shown)});
    }
    listed->picked.emplace(std::vector<std::string>(prefixes.begin(), prefixes.end()), out);
    return out;
  }
  auto entries = read_entries(root);
  if (!entries) return fail(entries.error());
  std::vector<std::uint32_t> picked;
  std::vector<bool> pinned;
  std::vector<ListedTitle> found;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    ConversationIndexEntry& e = (*entries)[i];
    if (e.is_archived || e.kind != ConversationKind::User) continue;
    std::string shown = shown_title(e.title);
    if (!wanted(shown)) continue;
    picked.push_back(static_cast<std::uint32_t>(i));
    pinned.push_back(e.is_pinned);
    found.push_back({e.id, std::move(shown)});
  }
  std::vector<ListedTitle> out;
  out.reserve(found.size());
  for (std::uint32_t k : in_list_order(
           picked, [&](std::uint32_t i) -> const std::string& { return (*entries)[i].updated_at; }, pinned))
    out.push_back(std::move(found[k]));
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
