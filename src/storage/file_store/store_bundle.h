#pragma once
// One handle of each store interface over one file store, built per request by the web API's routes.
// Building reads no file; every handle keeps the store alive for as long as it is held.
#include <filesystem>
#include <memory>

namespace tarvo::storage::file_store {
class FileStore;
class ConversationDirectory;
class ConfigStore;
class AuditLog;
class ConversationRepository;
class PersonaStore;
class FileIndexStore;
class ConversationMetaReader;


struct StoreBundle {
  std::filesystem::path root;
  std::shared_ptr<ConversationDirectory> directory;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<AuditLog> audit;
  std::shared_ptr<ConversationRepository> repository;
  std::shared_ptr<PersonaStore> personas;
  std::shared_ptr<FileIndexStore> file_index;
  std::shared_ptr<ConversationMetaReader> meta_reader;
};

// The file-index and meta-reader handles are built without the user-scope handle, so they stay on `store`
// even when the active account changes. `store` must not be null.
StoreBundle build_store_bundle(std::shared_ptr<FileStore> store);

}  // namespace tarvo::storage::file_store
