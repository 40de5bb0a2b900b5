/*
 * Builds the storage services of a StoreBundle over one shared FileStore, so they all work on the
 * same store object.
 */
#include "cli/store_bundle.h"

#include "storage/file_store/audit_log.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/persona_store.h"
#include "storage/file_store/store_adapters.h"

namespace tarvo::cli {

namespace fs = storage::file_store;

StoreBundle build_store_bundle(std::shared_ptr<fs::FileStore> store) {
  StoreBundle bundle;
  // Reads through the pointer, so `store` must not be null.
  bundle.root = store->root();
  bundle.directory = std::make_shared<fs::StoreConversationDirectory>(store);
  bundle.config = std::make_shared<fs::StoreConfigStore>(store);
  bundle.audit = std::make_shared<fs::AuditLog>(store);
  bundle.repository = std::make_shared<fs::StoreConversationRepository>(store);
  bundle.personas = std::make_shared<fs::FilePersonaStore>(store);
  bundle.file_index = std::make_shared<fs::ScopedFileIndexStore>(store);
  // The last use of `store`, which is moved from here: a member that needs it must be built above
  // this line.
  bundle.meta_reader = std::make_shared<fs::ScopedConversationMetaReader>(std::move(store));
  return bundle;
}

}  // namespace tarvo::cli
