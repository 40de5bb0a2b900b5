#include "storage/file_store/file_index_store.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "common/unicode.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/deleted_conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/upload_paths.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

namespace {

FileEntry upload_entry(std::string file_id, std::string file_name, std::string stored_path,
                       std::string file_type, std::uint64_t file_size,
                       std::optional<std::string> parsed_summary, const std::string& now) {
  FileEntry entry;
  entry.id = std::move(file_id);
  entry.source = "upload";
  entry.file_name = std::move(file_name);
  entry.stored_path = std::move(stored_path);
  entry.file_type = std::move(file_type);
  entry.file_size = file_size;
  entry.original_name = entry.file_name;
  entry.parsed_summary = std::move(parsed_summary);
  entry.uploaded_at = now;
  entry.storage_scope = "conversation";
  entry.version = 1;
  entry.is_latest = true;
  entry.created_at = now;
  return entry;
}

}  // namespace

Status add_uploaded_file(FileStore& store, std::string_view file_id, std::string_view conversation_id,
                         std::string_view file_name, std::string_view stored_path, std::string_view file_type,
                         std::uint64_t file_size, std::optional<std::string> parsed_summary) {
  auto added =
      store.change_file_entries(conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
        entries.push_back(upload_entry(std::string(file_id), std::string(file_name), std::string(stored_path),
                                       std::string(file_type), file_size, std::move(parsed_summary),
                                       stamp_now(store.clock())));
        return true;
      });
  if (!added) return fail(added.error());
  return {};
}

namespace {

// Appends what is new of `files` to `entries`; answers the ids added.
std::vector<std::string> append_new_uploads(std::vector<FileEntry>& entries,
                                            std::vector<NewUploadedFile> files,
                                            const std::function<std::string()>& fresh_id,
                                            const std::string& now) {
  std::vector<std::string> added;
  for (auto& file : files) {
    const auto upload_with = [&](auto same) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const FileEntry& e) { return e.source == "upload" && same(e); });
    };
    if (upload_with([&](const FileEntry& e) { return e.stored_path == file.stored_path; })) continue;
    std::string id = std::move(file.file_id);
    while (id.empty() || upload_with([&](const FileEntry& e) { return e.id == id; })) id = fresh_id();
    added.push_back(id);
    entries.push_back(upload_entry(std::move(id), std::move(file.file_name), std::move(file.stored_path),
                                   std::move(file.file_type), file.file_size, std::nullopt, now));
  }
  return added;
}

}  // namespace

std::optional<NewUploadedFile> named_uploaded_file(const std::filesystem::path& data_home,
                                                   const nlohmann::json& file) {
  const auto text = [&](const char* key) {
    auto it = file.is_object() ? file.find(key) : file.end();
    return file.is_object() && it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string path(unicode::trim(text("filePath")));
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(std::filesystem::path(path), ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  NewUploadedFile out;
  out.file_id = std::string(unicode::trim(text("id")));
  out.file_name = text("fileName");
  if (out.file_name.empty()) out.file_name = std::filesystem::path(path).filename().string();
  out.stored_path = attachment_stored_path(data_home, path);
  out.file_type = text("fileType");
  if (out.file_type.empty()) out.file_type = "file";
  out.file_size = ec ? 0 : size;
  return out;
}

std::vector<NewUploadedFile> files_named_by_messages(const std::filesystem::path& data_home,
                                                     const std::vector<StoredMessage>& messages) {
  std::vector<NewUploadedFile> out;
  for (const auto& m : messages) {
    if (!m.content.is_object()) continue;
    auto files = m.content.find("files");
    if (files == m.content.end() || !files->is_array()) continue;
    for (const auto& f : *files)
      if (auto named = named_uploaded_file(data_home, f)) out.push_back(std::move(*named));
  }
  return out;
}

Result<std::vector<std::string>> add_uploaded_files_once(FileStore& store, std::string_view conversation_id,
                                                         std::vector<NewUploadedFile> files,
                                                         const std::function<std::string()>& fresh_id) {
  std::vector<std::string> added;
  if (files.empty() || is_conversation_deleted(store.root(), conversation_id)) return added;
  auto changed =
      store.change_file_entries(conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
        // Asked again under the writer mutex, which the deletion holds too.
        if (is_conversation_deleted(store.root(), conversation_id)) return false;
        added = append_new_uploads(entries, std::move(files), fresh_id, stamp_now(store.clock()));
        return !added.empty();
      });
  if (!changed) return fail(changed.error());
  return added;
}

Result<std::vector<std::string>> add_uploaded_files_once_unlocked(
    const std::filesystem::path& root, std::string_view conversation_id, std::vector<NewUploadedFile> files,
    const std::function<std::string()>& fresh_id, const std::string& now) {
  auto entries = FileStore::load_file_entries(root, conversation_id);
  if (!entries) return fail(entries.error().to_error());
  auto added = append_new_uploads(*entries, std::move(files), fresh_id, now);
  if (added.empty()) return added;
  if (auto written = FileStore::write_file_index(root, conversation_id, *entries); !written)
    return fail(written.error().to_error());
  return added;
}

Status remove_uploaded_file(FileStore& store, std::string_view file_id, std::string_view conversation_id) {
  auto removed =
      store.change_file_entries(conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
        return std::erase_if(
                   entries, [&](const FileEntry& e) { return e.source == "upload" && e.id == file_id; }) != 0;
      });
  if (!removed) return fail(removed.error());
  return {};
}

ScopedFileIndexStore::ScopedFileIndexStore(std::shared_ptr<FileStore> fallback,
                                           std::shared_ptr<CurrentUserStorage> user_storage)
    : fallback_(std::move(fallback)), user_storage_(std::move(user_storage)) {
  if (!fallback_) throw std::invalid_argument("file index store needs a file store");
}

std::shared_ptr<FileStore> ScopedFileIndexStore::pick() const {
  return resolve_file_store(fallback_, user_storage_);
}

Status ScopedFileIndexStore::add_uploaded_file(std::string_view file_id, std::string_view conversation_id,
                                               std::string_view file_name, std::string_view stored_path,
                                               std::string_view file_type, std::uint64_t file_size,
                                               std::optional<std::string> parsed_summary) {
  return file_store::add_uploaded_file(*pick(), file_id, conversation_id, file_name, stored_path, file_type,
                                       file_size, std::move(parsed_summary));
}

Result<std::optional<nlohmann::json>> ScopedFileIndexStore::find_uploaded_file(
    std::string_view file_id, std::string_view conversation_id) {
  return file_store::find_uploaded_file(pick()->root(), file_id, conversation_id);
}

Result<std::vector<nlohmann::json>> ScopedFileIndexStore::list_uploaded_files(
    std::string_view conversation_id) {
  return file_store::list_uploaded_files(pick()->root(), conversation_id);
}

Status ScopedFileIndexStore::remove_uploaded_file(std::string_view file_id,
                                                  std::string_view conversation_id) {
  return file_store::remove_uploaded_file(*pick(), file_id, conversation_id);
}

Status ScopedFileIndexStore::add_generated_file(NewGeneratedFile file) {
  return pick()->add_file_entry(std::move(file), "conversation", std::nullopt);
}

Result<std::optional<nlohmann::json>> ScopedFileIndexStore::find_generated_file(
    std::string_view file_id, std::string_view conversation_id) {
  return find_generated_file_value(pick()->root(), file_id, conversation_id);
}

Result<std::vector<nlohmann::json>> ScopedFileIndexStore::list_latest_generated_files(
    std::string_view conversation_id) {
  return file_store::list_latest_generated_files(pick()->root(), conversation_id);
}

}  // namespace tarvo::storage::file_store
