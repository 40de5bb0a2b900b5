// Changes to single generated entries of a conversation's file index, and the reading of their cloud-sync
// key. Each change holds the writer mutex from the load to the end of the write.
#include <functional>

#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// The pointer refers into `entries` and is valid only until that vector is resized or destroyed.
// An upload with the same id is skipped.
FileEntry* find_generated(std::vector<FileEntry>& entries, std::string_view file_id) {
  for (auto& e : entries)
    if (e.id == file_id && e.source == "generated") return &e;
  return nullptr;
}

FileStoreError missing(std::string_view file_id, std::string_view conversation_id) {
  return FileStoreError::not_found("generated file " + std::string(file_id) + " in conversation " +
                                   std::string(conversation_id));
}

// What a change does to the entry: true to write the list, false to leave the file alone.
using EntryChange = std::function<bool(FileEntry&)>;

// Load, find, change, write. Answers whether the list was written.
Result<bool> change_generated(FileStore& store, std::string_view file_id, std::string_view conversation_id,
                              const EntryChange& change) {
  return store.change_file_entries(conversation_id, [&](std::vector<FileEntry>& entries) -> Result<bool> {
    FileEntry* entry = find_generated(entries, file_id);
    // For a change, a missing entry is an error, whereas generated_file_logical_key answers it
    // with an empty optional.
    if (entry == nullptr) return fail(missing(file_id, conversation_id).to_error());
    // The entry is passed by reference into the loaded list, so edits made by `change` are part of
    // what is written when it returns true.
    return change(*entry);
  });
}

// An empty text counts as unset, so a message id of "" may still be filled in.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// An empty answer has two meanings: there is no such generated entry, or the entry has no key.
// Only a failed load is an error.
Result<std::optional<std::string>> FileStore::generated_file_logical_key(const fs::path& root,
                                                                         std::string_view file_id,
                                                                         std::string_view conversation_id) {
  auto entries = load_file_entries(root, conversation_id);
  if (!entries) return fail(entries.error().to_error());
  const FileEntry* entry = find_generated(*entries, file_id);
  if (entry == nullptr) return std::optional<std::string>();
  return entry->cloud_sync_logical_key;
}

// The first message wins. With no message id, attaching "m1" stores it and answers true; attaching
// "m2" afterwards changes nothing and answers false, without an error.
Result<bool> FileStore::attach_generated_file_to_message(std::string_view file_id,
                                                         std::string_view conversation_id,
                                                         std::string_view message_id) {
  return change_generated(*this, file_id, conversation_id, [&](FileEntry& e) {
    if (has_text(e.message_id)) return false;
    e.message_id = std::string(message_id);
    return true;
  });
}

// Changes only where the entry lies and what it is called; its type, size, message and cloud-sync
// fields stay as they were.
Status FileStore::move_generated_file(std::string_view file_id, std::string_view conversation_id,
                                      std::string_view file_name, std::string_view stored_path,
                                      FileStorageRoot storage_root) {
  auto changed = change_generated(*this, file_id, conversation_id, [&](FileEntry& e) {
    e.file_name = std::string(file_name);
    e.stored_path = std::string(stored_path);
    // The root is moved out of the captured parameter, so this change can run only once per call;
    // a second run would store a moved-from root.
    e.storage_root = std::move(storage_root);
    e.storage_scope = "workspace";
    return true;
  });
  // The change answers true whenever it runs, so the flag carries no news and only the error is
  // passed on.
  if (!changed) return fail(changed.error());
  return {};
}

// Replaces name, path, type, size, root and key in a single change, so the entry is not written
// with a new path beside an old size or key.
Status FileStore::relocate_generated_file(std::string_view file_id, std::string_view conversation_id,
                                          std::optional<std::string> message_id, std::string_view file_name,
                                          std::string_view stored_path, std::string_view file_type,
                                          std::uint64_t file_size, FileStorageRoot storage_root,
                                          std::string_view logical_key) {
  auto changed = change_generated(*this, file_id, conversation_id, [&](FileEntry& e) {
    e.file_name = std::string(file_name);
    e.stored_path = std::string(stored_path);
    e.file_type = std::string(file_type);
    e.file_size = file_size;
    e.storage_root = std::move(storage_root);
    e.storage_scope = "workspace";
    e.cloud_sync_logical_key = std::string(logical_key);
    // A cloud relocation ends a local re-pointing.
    e.cloud_sync_local_override = false;
    // An existing message link is kept: an entry with "m1" stays with it even when "m2" is passed.
    // An entry with none takes the argument, and stays unset if that is empty too.
    if (!has_text(e.message_id)) e.message_id = std::move(message_id);
    return true;
  });
  if (!changed) return fail(changed.error());
  return {};
}

// Sets the key alone. Unlike relocate_generated_file it leaves cloud_sync_local_override
// untouched, so a local re-pointing stays in force. An earlier key is overwritten without
// comparison, and the list is written even when both are equal.
Status FileStore::set_generated_file_logical_key(std::string_view file_id, std::string_view conversation_id,
                                                 std::string_view logical_key) {
  auto changed = change_generated(*this, file_id, conversation_id, [&](FileEntry& e) {
    e.cloud_sync_logical_key = std::string(logical_key);
    return true;
  });
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace tarvo::storage::file_store
