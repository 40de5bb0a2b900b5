/*
 * Builds the full set of store handles over one FileStore, together with the store's root path.
 * Each handle receives its own share of the same pointer, so they all work on the same store.
 */
#include "storage/file_store/store_bundle.h"

#include "storage/file_store/audit_log.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/persona_store.h"
#include "storage/file_store/store_adapters.h"

namespace tarvo::storage::file_store {


StoreBundle build_store_bundle(std::shared_ptr<FileStore> store) {
  StoreBundle bundle;
  bundle.root = store->root();
  bundle.directory = std::make_shared<StoreConversationDirectory>(store);
  bundle.config = std::make_shared<StoreConfigStore>(store);
  bundle.audit = std::make_shared<AuditLog>(store);
  bundle.repository = std::make_shared<StoreConversationRepository>(store);
  bundle.personas = std::make_shared<FilePersonaStore>(store);
  bundle.file_index = std::make_shared<ScopedFileIndexStore>(store);
  // The pointer is moved away here, so this must stay the last use of `store`; a handle built
  // after it would receive null.
  bundle.meta_reader = std::make_shared<ScopedConversationMetaReader>(std::move(store));
  return bundle;
}

}  // namespace tarvo::storage::file_store
