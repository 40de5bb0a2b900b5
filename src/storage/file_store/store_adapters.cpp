/*
 * Implements the directory, config and repository interfaces by passing calls on to one shared
 * FileStore. Most methods are a single forwarded call that returns the store's result unchanged,
 * errors included. The directory adapter is the exception: it finds a conversation by scanning the
 * store's summaries and skips a save that has no title. Every constructor rejects a null store,
 * which lets the methods use the pointer without checking it.
 */
#include "storage/file_store/store_adapters.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/file_store.h"

namespace tarvo::storage::file_store {

namespace {

// Runs in the member initialisers, so a null store makes construction throw and no adapter with an
// empty pointer can come into being.
std::shared_ptr<FileStore> required(std::shared_ptr<FileStore> store) {
  if (!store) throw std::invalid_argument("store adapter needs a file store");
  return store;
}

}  // namespace

StoreConversationDirectory::StoreConversationDirectory(std::shared_ptr<FileStore> store)
    : store_(required(std::move(store))) {}

// An unknown id is not an error: the result then carries the requested id and no title. Failure is
// returned just when the summaries cannot be listed. The cost grows with the number of
// conversations, as the whole list is fetched for one lookup.
Result<ConversationRecord> StoreConversationDirectory::describe_conversation(std::string_view id) {
  auto summaries = store_->list_conversation_summaries();
  if (!summaries) return fail(summaries.error());
  ConversationRecord record{std::string(id), std::nullopt};
  for (const auto& summary : *summaries) {
    if (!summary.is_object()) continue;
    auto found = summary.find("id");
    // Summaries are loose JSON, so the type is checked before get_ref, which throws on a value
    // that is not a string. Entries without a text id are passed over.
    if (found == summary.end() || !found->is_string() || found->get_ref<const std::string&>() != id) continue;
    auto title = summary.find("title");
    if (title != summary.end() && title->is_string()) record.title = title->get<std::string>();
    // The first match ends the search even if its title is missing or not text, in which case the
    // record keeps no title.
    break;
  }
  return record;
}

// A record without a title succeeds without writing, so a title cannot be cleared by leaving it
// out. An empty string still counts as a title and is passed on.
Status StoreConversationDirectory::save_conversation(ConversationRecord record) {
  if (!record.title) return {};
  return store_->update_conversation_title(record.id, *record.title);
}

StoreConfigStore::StoreConfigStore(std::shared_ptr<FileStore> store) : store_(required(std::move(store))) {}

// The two layers stay distinct: a failed result is an error from the store, while a successful one
// may still hold no value.
Result<std::optional<std::string>> StoreConfigStore::get_config_value(std::string_view key) {
  return store_->get_config_value(key);
}
Status StoreConfigStore::set_config_value(std::string_view key, std::string_view value) {
  return store_->set_config_value(key, value);
}
Result<std::map<std::string, std::string>> StoreConfigStore::read_config() { return store_->read_config(); }
Result<std::map<std::string, std::string>> StoreConfigStore::list_config_with_prefix(
    std::string_view prefix) {
  return store_->list_config_with_prefix(prefix);
}
Status StoreConfigStore::remove_config_value(std::string_view key) {
  return store_->remove_config_value(key);
}

// Adds no checks, caching or locking of its own to the calls below, so a change in behaviour
// belongs in FileStore rather than here.
StoreConversationRepository::StoreConversationRepository(std::shared_ptr<FileStore> store)
    : store_(required(std::move(store))) {}

Status StoreConversationRepository::ensure_conversation(std::string_view id, std::string_view title) {
  return store_->ensure_conversation(id, title);
}
Status StoreConversationRepository::ensure_labeled_conversation(std::string_view id, std::string_view title,
                                                                std::string_view platform) {
  return store_->ensure_labeled_conversation(id, title, platform);
}
Status StoreConversationRepository::migrate_im_source(std::string_view id) {
  return store_->migrate_im_source(id);
}
Result<std::vector<std::string>> StoreConversationRepository::list_conversation_ids() {
  return store_->list_conversation_ids();
}
// This is the same list that describe_conversation searches for a title.
Result<std::vector<nlohmann::json>> StoreConversationRepository::list_conversation_summaries() {
  return store_->list_conversation_summaries();
}
Status StoreConversationRepository::delete_conversation(std::string_view id) {
  return store_->delete_conversation(id);
}
// Reaches the same store operation as save_conversation in the directory adapter, so titles set
// through either handle are treated alike.
Status StoreConversationRepository::update_conversation_title(std::string_view id, std::string_view title) {
  return store_->update_conversation_title(id, title);
}

// All three text arguments have the same type, so the compiler will not catch a swap of `expected`
// and `title`. The order here must match the store's.
Result<bool> StoreConversationRepository::replace_conversation_title(std::string_view id,
                                                                     std::string_view expected,
                                                                     std::string_view title) {
  return store_->replace_conversation_title(id, expected, title);
}
// No record is kept here of which locks were written, so pairing this with release_run_lock is up
// to the caller.
Status StoreConversationRepository::write_run_lock(std::string_view id) { return store_->write_run_lock(id); }
Status StoreConversationRepository::release_run_lock(std::string_view id) {
  return store_->release_run_lock(id);
}
Result<std::vector<nlohmann::json>> StoreConversationRepository::load_conversation_messages_json(
    std::string_view id) {
  return store_->load_conversation_messages_json(id);
}
// The record arrives by value and is moved on, which spares a second copy of its contents.
Status StoreConversationRepository::append_compact_boundary(CompactBoundaryRecord record) {
  return store_->append_compact_boundary(std::move(record));
}
Result<std::vector<CompactBoundaryRecord>> StoreConversationRepository::read_compact_boundaries(
    std::string_view id) {
  return store_->read_compact_boundaries(id);
}
Status StoreConversationRepository::archive_conversation(std::string_view id) {
  return store_->archive_conversation(id);
}
Status StoreConversationRepository::restore_conversation(std::string_view id) {
  return store_->restore_conversation(id);
}
Result<std::vector<nlohmann::json>> StoreConversationRepository::list_archived_conversations() {
  return store_->list_archived_conversations();
}
Status StoreConversationRepository::set_conversation_pinned(std::string_view id, bool pinned) {
  return store_->set_conversation_pinned(id, pinned);
}

}  // namespace tarvo::storage::file_store
