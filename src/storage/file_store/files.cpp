/*
 * Answers single lookups and sorted listings of a conversation's files as JSON views. A query
 * reads the file index through FileStore::load_file_entries, keeps the entries of one source
 * ("upload" or "generated"), converts them and, for a listing, sorts the views. Both sources share
 * one list in the index, so the source test is what keeps them apart. Nothing is cached between
 * queries. A refused conversation id or a failed read comes back as an error, while an absent
 * index gives an empty answer.
 */
#include "storage/file_store/files.h"

#include <algorithm>

#include "common/json_record.h"
#include "common/unicode.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// Only an unset optional becomes null; a text that is set but empty stays "".
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The member's text, or "" when it is missing or not a text.
std::string_view date_text(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_string()) return {};
  // The result points into the string held by `view`, so it is valid only while that JSON value is
  // neither changed nor destroyed.
  return it->get_ref<const std::string&>();
}

// Compares the dates as plain text, byte by byte, so the order follows time only where the texts
// share one format and width: "9" would come before "10". A view without a date text counts as ""
// and goes last.
std::vector<nlohmann::json> newest_first(std::vector<nlohmann::json> views, const char* key) {
  std::stable_sort(views.begin(), views.end(), [key](const nlohmann::json& a, const nlohmann::json& b) {
    // The comparison must stay strict, since std::stable_sort requires equal elements to compare
    // false both ways; views with equal dates then keep their index order.
    return date_text(a, key) > date_text(b, key);
  });
  return views;
}

Result<std::vector<FileEntry>> load(const fs::path& root, std::string_view conversation_id) {
  auto entries = FileStore::load_file_entries(root, conversation_id);
  // The store's own error type is turned into the general one here, so the queries below can pass
  // it on unchanged.
  if (!entries) return fail(entries.error().to_error());
  return std::move(*entries);
}

// The view, by `to_json`, of the first entry of `source` with the id; nothing when there is none.
Result<std::optional<nlohmann::json>> find_view(const fs::path& root, std::string_view file_id,
                                                std::string_view conversation_id, std::string_view source,
                                                nlohmann::json (*to_json)(const FileEntry&)) {
  auto entries = load(root, conversation_id);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries)
    if (e.id == file_id && e.source == source) return std::optional<nlohmann::json>(to_json(e));
  // No match is a success holding an empty optional, which callers can tell from a failed load. An
  // id that exists only under the other source ends here too.
  return std::optional<nlohmann::json>();
}

}  // namespace

Result<nlohmann::ordered_json> serialize_file_storage_root(const FileStorageRoot& root) {
  // By default nlohmann's dump throws on invalid UTF-8, so a bad path is turned into an ordinary
  // failure before it gets into a JSON value.
  if (!unicode::is_valid_utf8(root.path)) return fail("path contains invalid UTF-8 characters");
  return encode(root);
}

// The fallbacks apply only to unset fields: an original name that is set but empty is kept and
// does not give way to the file name.
nlohmann::json uploaded_file_to_json(const FileEntry& entry) {
  return nlohmann::json{
      {"id", entry.id},
      {"conversationId", ""},
      {"originalName", entry.original_name.value_or(entry.file_name)},
      {"storedPath", entry.stored_path},
      {"fileType", entry.file_type},
      {"fileSize", entry.file_size},
      {"parsedSummary", text_or_null(entry.parsed_summary)},
      {"uploadedAt", entry.uploaded_at.value_or(entry.created_at)},
  };
}

nlohmann::json file_entry_to_json(const FileEntry& entry) {
  // Stays null when the entry has no storage root. Within a root, an unset display name leaves its
  // key out, unlike the unset members of the outer object, which are written as null.
  nlohmann::json root = nullptr;
  if (entry.storage_root) {
    root = nlohmann::json{{"kind", entry.storage_root->kind}, {"path", entry.storage_root->path}};
    if (entry.storage_root->display_name) root["displayName"] = *entry.storage_root->display_name;
  }
  return nlohmann::json{
      {"id", entry.id},
      {"conversationId", ""},
      {"messageId", text_or_null(entry.message_id)},
      {"fileName", entry.file_name},
      {"filePath", entry.stored_path},
      {"storedPath", entry.stored_path},
      {"fileType", entry.file_type},
      {"fileSize", entry.file_size},
      {"storageScope", entry.storage_scope},
      {"storageRoot", root},
      {"category", text_or_null(entry.category)},
      {"description", text_or_null(entry.description)},
      {"version", entry.version},
      {"isLatest", entry.is_latest},
      {"supersededBy", text_or_null(entry.superseded_by)},
      {"createdByStep",
       entry.created_by_step ? nlohmann::json(*entry.created_by_step) : nlohmann::json(nullptr)},
      {"createdAt", entry.created_at},
      {"expiresAt", text_or_null(entry.expires_at)},
  };
}

StoreResult<std::vector<FileEntry>> FileStore::load_file_entries(const fs::path& root,
                                                                 std::string_view conversation_id) {
  // The id is checked before a path is built from it, and the path uses the checked value, not the
  // argument.
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(FileStoreError::io(checked.error()));
  auto index = read_optional_json_with_backup<FileIndex>(file_index_path(root, *checked));
  if (!index) return fail(FileStoreError::io(index.error()));
  // The outer result tells whether reading worked, the inner optional whether there was an index.
  // Having none is normal and means no files.
  if (!*index) return std::vector<FileEntry>{};
  return std::move((*index)->files);
}

Result<std::optional<nlohmann::json>> find_uploaded_file(const fs::path& root, std::string_view file_id,
                                                         std::string_view conversation_id) {
  return find_view(root, file_id, conversation_id, "upload", uploaded_file_to_json);
}

Result<std::optional<nlohmann::json>> find_generated_file_value(const fs::path& root,
                                                                std::string_view file_id,
                                                                std::string_view conversation_id) {
  return find_view(root, file_id, conversation_id, "generated", file_entry_to_json);
}

Result<std::vector<nlohmann::json>> list_uploaded_files(const fs::path& root,
                                                        std::string_view conversation_id) {
  auto entries = load(root, conversation_id);
  if (!entries) return fail(entries.error());
  std::vector<nlohmann::json> views;
  for (const auto& e : *entries)
    if (e.source == "upload") views.push_back(uploaded_file_to_json(e));
  // The sort key is read from the finished view, so an upload without its own upload time is
  // placed by its creation time.
  return newest_first(std::move(views), "uploadedAt");
}

// With `latest_only` false, entries no longer marked latest are listed as well; uploads are left
// out in both cases.
Result<std::vector<nlohmann::json>> list_conversation_file_entries_json(const fs::path& root,
                                                                        std::string_view conversation_id,
                                                                        bool latest_only) {
  auto entries = load(root, conversation_id);
  if (!entries) return fail(entries.error());
  std::vector<nlohmann::json> views;
  for (const auto& e : *entries)
    if (e.source == "generated" && (!latest_only || e.is_latest)) views.push_back(file_entry_to_json(e));
  return newest_first(std::move(views), "createdAt");
}

Result<std::vector<nlohmann::json>> list_latest_generated_files(const fs::path& root,
                                                                std::string_view conversation_id) {
  return list_conversation_file_entries_json(root, conversation_id, true);
}

}  // namespace tarvo::storage::file_store
