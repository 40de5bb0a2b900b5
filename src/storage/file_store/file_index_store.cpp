#include "storage/file_store/file_index_store.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

Status add_uploaded_file(FileStore& store, std::string_view file_id, std::string_view conversation_id,
                         std::string_view file_name, std::string_view stored_path, std::string_view file_type,
                         std::uint64_t file_size, std::optional<std::string> parsed_summary) {
  auto added =
      store.change_file_entries(conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
        const std::string now = stamp_now(store.clock());
        FileEntry entry;
        entry.id = std::string(file_id);
        entry.source = "upload";
        entry.file_name = std::string(file_name);
        entry.stored_path = std::string(stored_path);
        entry.file_type = std::string(file_type);
        entry.file_size = file_size;
        entry.original_name = entry.file_name;
        entry.parsed_summary = std::move(parsed_summary);
        entry.uploaded_at = now;
        entry.storage_scope = "conversation";
        entry.version = 1;
        entry.is_latest = true;
        entry.created_at = now;
        entries.push_back(std::move(entry));
        return true;
      });
  if (!added) return fail(added.error());
  return {};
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
