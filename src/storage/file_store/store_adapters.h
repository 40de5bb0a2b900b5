/*
 * Declares three final classes that each put one store interface in front of a shared FileStore.
 * Callers hold them through the interface, and a call goes straight to the store behind it.
 * Several adapters may share a store, so a change made through one goes to the same place the
 * others read from.
 */
#pragma once
// Adapters that answer the store interfaces from one shared file store. They hold nothing but the store
// and lock only as the store's own operations do, so any number of them may be used from any thread.
#include <memory>

#include "storage/file_store/config_store.h"
#include "storage/file_store/conversation_directory.h"
#include "storage/file_store/conversation_repository.h"

namespace tarvo::storage::file_store {

// A forward declaration is enough for the shared_ptr members, so users of this header do not pull
// in the full store. The method bodies that need the complete type are in the source file.
class FileStore;

// Offers conversations as small records of an id and an optional title, built from the store's
// summaries on each call.
class StoreConversationDirectory final : public ConversationDirectory {
 public:
  // Throws std::invalid_argument on a null store, as do the other two constructors. Being
  // explicit, it also keeps a store pointer from turning into an adapter unnoticed.
  explicit StoreConversationDirectory(std::shared_ptr<FileStore> store);

  Result<ConversationRecord> describe_conversation(std::string_view id) override;
  Status save_conversation(ConversationRecord record) override;

 private:
  // Shared ownership keeps the store alive for as long as the adapter exists.
  std::shared_ptr<FileStore> store_;
};

// Keeps no copy of the configuration, so each read asks the store again and sees what other
// handles have written.
class StoreConfigStore final : public ConfigStore {
 public:
  explicit StoreConfigStore(std::shared_ptr<FileStore> store);

  Result<std::optional<std::string>> get_config_value(std::string_view key) override;
  Status set_config_value(std::string_view key, std::string_view value) override;
  Result<std::map<std::string, std::string>> read_config() override;
  Result<std::map<std::string, std::string>> list_config_with_prefix(std::string_view prefix) override;
  Status remove_config_value(std::string_view key) override;

 private:
  std::shared_ptr<FileStore> store_;
};

// Forwards every slot to the store, which is a repository itself.
class StoreConversationRepository final : public ConversationRepository {
 public:
  explicit StoreConversationRepository(std::shared_ptr<FileStore> store);

  Status ensure_conversation(std::string_view id, std::string_view title) override;
  Status ensure_labeled_conversation(std::string_view id, std::string_view title,
                                     std::string_view platform) override;
  Status migrate_im_source(std::string_view id) override;
  Result<std::vector<std::string>> list_conversation_ids() override;
  Result<std::vector<nlohmann::json>> list_conversation_summaries() override;
  Status delete_conversation(std::string_view id) override;
  Status update_conversation_title(std::string_view id, std::string_view title) override;
  // The bool travels inside the Result, so callers must test for an error first and then look at
  // the value.
  Result<bool> replace_conversation_title(std::string_view id, std::string_view expected,
                                          std::string_view title) override;
  Status write_run_lock(std::string_view id) override;
  Status release_run_lock(std::string_view id) override;
  Result<std::vector<nlohmann::json>> load_conversation_messages_json(std::string_view id) override;
  Status append_compact_boundary(CompactBoundaryRecord record) override;
  Result<std::vector<CompactBoundaryRecord>> read_compact_boundaries(std::string_view id) override;
  Status archive_conversation(std::string_view id) override;
  Status restore_conversation(std::string_view id) override;
  Result<std::vector<nlohmann::json>> list_archived_conversations() override;
  Status set_conversation_pinned(std::string_view id, bool pinned) override;

 private:
  // Not null once the constructor has returned, which the methods rely on.
  std::shared_ptr<FileStore> store_;
};

}  // namespace tarvo::storage::file_store
