#include "storage/file_store/conversation_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"
#include "storage/file_store/index_in_place.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace {

// The JSON string whose opening quote is at s[i], as the plain reader takes strings: the simple escapes
// only (no \u), no control character. On success `i` is past the closing quote, `escaped` tells whether an
// escape was met, and `out` (when given) holds the decoded text appended.
bool scan_plain_string(std::string_view s, std::size_t& i, std::string* out, bool& escaped) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  escaped = false;
  for (;;) {
    const std::size_t run = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    if (out) out->append(s.data() + run, i - run);
    if (i >= s.size()) return false;
    const char c = s[i++];
    if (c == '"') return true;
    if (c != '\\' || i >= s.size()) return false;
    char decoded;
    switch (s[i++]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return false;
    }
    if (out) out->push_back(decoded);
    escaped = true;
  }
}

// The index as this program writes it, read straight from the text into entries. index.json grows with
// every conversation and is read at every opening; building a value tree first and then the records costs
// several times the reading itself. This reader takes only documents whose meaning is plain: known keys,
// each once, with the exact value types the record wants; strings with the simple escapes. Anything else
// (an unknown key, a duplicate, a wrong type, a missing field, a \u escape, a byte-order mark) hands the
// text to the strict reader and the record, which give the same entries or the error text. The text is
// valid UTF-8 already (read_utf8_file checked it).
//
// The same reader gives either whole entries or IndexEntrySlices (the texts left in place), so the two
// accept exactly the same documents.
template <class Entry>
class PlainIndexReader {
 public:
  explicit PlainIndexReader(std::string_view text) : s_(text) {}

  std::optional<std::vector<Entry>> read() {
    std::vector<Entry> entries;
    if (!take('{')) return std::nullopt;
    std::string key;
    if (!read_string(key) || key != "conversations" || !take(':') || !take('[')) return std::nullopt;
    // One growth of the entry list instead of a dozen reallocations of a large one (an entry takes about
    // two hundred bytes of text).
    entries.reserve(s_.size() / 192 + 1);
    if (!peek(']')) {
      do {
        Entry& entry = entries.emplace_back();
        if (!read_entry(entry)) return std::nullopt;
      } while (take(','));
    }
    if (!take(']') || !take('}')) return std::nullopt;
    skip_space();
    if (i_ != s_.size()) return std::nullopt;
    return entries;
  }

 private:
  enum Field : std::size_t {
    kId,
    kTitle,
    kCreatedAt,
    kUpdatedAt,
    kIsArchived,
    kKind,
    kSourceLabel,
    kWorkspaceName,
    kSourceProject,
    kIsPinned,
    kPinnedAt,
    kFieldCount
  };

  static std::optional<Field> field_of(std::string_view key) {
    static constexpr std::array<std::string_view, kFieldCount> kNames = {
        "id",           "title",         "createdAt", "updatedAt", "isArchived", "kind",
        "sourceLabel", "workspaceName", "sourceProject", "isPinned", "pinnedAt"};
    // Told apart by length and first letter before any text is compared: every entry has half a dozen keys.
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i].size() == key.size() && kNames[i][0] == key[0] && kNames[i] == key)
        return static_cast<Field>(i);
    return std::nullopt;
  }

  bool read_entry(Entry& e) {
    if (!take('{')) return false;
    std::array<bool, kFieldCount> seen{};
    std::string key;
    if (!peek('}')) {
      do {
        key.clear();
        if (!read_string(key) || !take(':')) return false;
        auto field = field_of(key);
        if (!field || seen[*field]) return false;
        seen[*field] = true;
        if (!read_field(*field, e)) return false;
      } while (take(','));
    }
    if (!take('}')) return false;
    return seen[kId] && seen[kTitle] && seen[kUpdatedAt] && seen[kIsArchived];
  }

  bool read_field(Field field, Entry& e) {
    switch (field) {
      case kId:
        return read_string_value(e.id);
      case kTitle:
        return read_string_value(e.title);
      case kCreatedAt:
        return take_null() || read_string_value(e.created_at);
      case kUpdatedAt:
        return read_string_value(e.updated_at);
      case kIsArchived:
        return read_bool(e.is_archived);
      case kKind:
        return read_kind(e.kind);
      case kSourceLabel:
        return read_optional_string(e.source_label);
      case kWorkspaceName:
        return read_optional_string(e.workspace_name);
      case kSourceProject:
        return take_null() || read_project(e.source_project);
      case kIsPinned:
        return take_null() || read_bool(e.is_pinned);
      case kPinnedAt:
        return read_optional_string(e.pinned_at);
      case kFieldCount:
        break;
    }
    return false;
  }

  template <class Project>
  bool read_project(std::optional<Project>& out) {
    if (!take('{')) return false;
    Project project;
    bool id = false, name = false;
    std::string key;
    if (!peek('}')) {
      do {
        key.clear();
        if (!read_string(key) || !take(':')) return false;
        if (key == "id" && !id) {
          id = true;
          if (!read_string_value(project.id)) return false;
        } else if (key == "name" && !name) {
          name = true;
          if (!read_string_value(project.name)) return false;
        } else {
          return false;
        }
      } while (take(','));
    }
    if (!take('}') || !id || !name) return false;
    out = std::move(project);
    return true;
  }

  bool read_kind(ConversationKind& kind) {
    std::string name;
    if (!read_string(name)) return false;
    if (name == "user") kind = ConversationKind::User;
    else if (name == "employee") kind = ConversationKind::Employee;
    else if (name == "expertTeam") kind = ConversationKind::ExpertTeam;
    else if (name == "im") kind = ConversationKind::Im;
    else return false;
    return true;
  }

  bool read_optional_string(std::optional<std::string>& out) {
    if (take_null()) {
      out.reset();
      return true;
    }
    std::string text;
    if (!read_string(text)) return false;
    out = std::move(text);
    return true;
  }

  bool read_optional_string(std::optional<TextSlice>& out) {
    if (take_null()) {
      out.reset();
      return true;
    }
    TextSlice slice;
    if (!read_string_value(slice)) return false;
    out = slice;
    return true;
  }

  bool read_string_value(std::string& out) {
    out.clear();
    return read_string(out);
  }

  // The same text checked as read_string checks it, its place kept instead of a copy.
  bool read_string_value(TextSlice& out) {
    skip_space();
    const std::size_t start = i_ + 1;
    bool escaped = false;
    if (!scan_plain_string(s_, i_, nullptr, escaped)) return false;
    const std::size_t length = i_ - 1 - start;
    if (start > UINT32_MAX || length > UINT32_MAX) return false;
    out = TextSlice{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length), escaped};
    return true;
  }

  bool read_bool(bool& out) {
    skip_space();
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  bool take_null() {
    skip_space();
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  // A string appended to `out`: plain runs copied at once, the one-letter escapes decoded, \u refused.
  bool read_string(std::string& out) {
    skip_space();
    bool escaped = false;
    return scan_plain_string(s_, i_, &out, escaped);
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool peek(char c) {
    skip_space();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// index.json's file form: the plain reader first, the strict reader and the record for everything else.
struct IndexFile {
  GlobalIndex index;
};

}  // namespace

template <>
struct JsonFileDecoder<IndexFile> {
  static Result<IndexFile> decode(std::string_view text) {
    if (auto plain = PlainIndexReader<ConversationIndexEntry>(text).read())
      return IndexFile{GlobalIndex{std::move(*plain)}};
    auto strict = from_json_text<GlobalIndex>(text);
    if (!strict) return fail(strict.error());
    return IndexFile{std::move(*strict)};
  }
};

std::optional<GlobalIndex> read_plain_global_index(std::string_view text) {
  auto entries = PlainIndexReader<ConversationIndexEntry>(text).read();
  if (!entries) return std::nullopt;
  return GlobalIndex{std::move(*entries)};
}

std::optional<std::vector<IndexEntrySlices>> read_plain_global_index_slices(std::string_view text) {
  return PlainIndexReader<IndexEntrySlices>(text).read();
}

std::string TextSlice::decoded(std::string_view text) const {
  if (!escaped) return std::string(raw(text));
  // The slice was checked when it was read, so scanning it again from its opening quote cannot fail.
  std::string out;
  std::size_t at = offset - 1;
  bool had_escape = false;
  (void)scan_plain_string(text.substr(0, std::size_t(offset) + length + 1), at, &out, had_escape);
  return out;
}

Result<std::vector<ConversationIndexEntry>> read_global_index(const std::filesystem::path& root) {
  auto index = read_optional_json_with_backup<IndexFile>(global_index_path(root));
  if (!index) return fail(index.error());
  if (!*index) return std::vector<ConversationIndexEntry>{};
  return std::move((*index)->index.conversations);
}

namespace {

std::atomic<std::uint64_t> index_writes{0};

// Moves the count when a write begins and again when it is over, whichever way it ends.
struct IndexWriteMark {
  IndexWriteMark() { index_writes.fetch_add(1, std::memory_order_acq_rel); }
  ~IndexWriteMark() { index_writes.fetch_add(1, std::memory_order_acq_rel); }
  IndexWriteMark(const IndexWriteMark&) = delete;
  IndexWriteMark& operator=(const IndexWriteMark&) = delete;
};

}  // namespace

std::uint64_t global_index_write_generation() { return index_writes.load(std::memory_order_acquire); }

Status write_global_index(const std::filesystem::path& index_path,
                          const std::vector<ConversationIndexEntry>& entries) {
  const IndexWriteMark mark;
  GlobalIndex index;
  index.conversations = entries;
  return write_json_with_backup(index_path, index);
}

Status edit_global_index_entry(const std::filesystem::path& root, std::string_view id,
                               const std::function<bool(ConversationIndexEntry&)>& edit) {
  auto entries = read_global_index(root);
  if (!entries) return fail(entries.error());
  for (auto& entry : *entries) {
    if (entry.id != id) continue;
    if (!edit(entry)) return {};
    return write_global_index(global_index_path(root), *entries);
  }
  return {};
}

Status append_global_index_entry(const std::filesystem::path& root, const ConversationIndexEntry& entry,
                                 IndexLayout* layout) {
  const IndexWriteMark mark;
  const std::filesystem::path path = global_index_path(root);
  auto appended = append_index_entry_in_place(path, entry, layout);
  if (!appended) return fail(appended.error());
  if (*appended) return {};
  auto entries = read_global_index(root);
  if (!entries) return fail(entries.error());
  entries->push_back(entry);
  auto written = write_global_index(path, *entries);
  if (layout) {
    if (written)
      learn_index_layout(path, *layout);
    else
      layout->forget();
  }
  return written;
}

Result<bool> set_global_index_updated_at(const std::filesystem::path& root, std::string_view id,
                                         std::string_view updated_at, IndexLayout* layout) {
  const IndexWriteMark mark;
  const std::filesystem::path path = global_index_path(root);
  if (layout) {
    auto patched = set_updated_at_in_place(path, id, updated_at, *layout);
    if (!patched) return fail(patched.error());
    if (*patched) return true;
  }
  auto entries = read_global_index(root);
  if (!entries) return fail(entries.error());
  auto found = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == id; });
  if (found == entries->end()) return false;
  found->updated_at = std::string(updated_at);
  auto written = write_global_index(path, *entries);
  if (layout) {
    if (written)
      learn_index_layout(path, *layout);
    else
      layout->forget();
  }
  if (!written) return fail(written.error());
  return true;
}

}  // namespace tarvo::storage::file_store
