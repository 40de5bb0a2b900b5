#pragma once
// The one list of sync item kinds: a new kind is one more X(<name>) here, its rule record
// `const SyncItemKind& kinds::<name>_kind()` defined in <name>.cpp of this folder. The list's order is the
// order the shared steps go through the kinds (skills first, conversations last); sync_item_kinds() gives
// them.
#include "server/cloud_sync/sync_item_kind.h"

#define TARVO_SYNC_ITEM_KINDS(X) X(skill) X(memory) X(artifact) X(employee) X(schedule) X(conversation)

// What is made of each name: its record's declaration (in tarvo::server::cloud_sync::kinds), and its place
// in a braced list (in tarvo::server::cloud_sync).
#define TARVO_SYNC_ITEM_KIND_DECLARATION(name) const SyncItemKind& name##_kind();
#define TARVO_SYNC_ITEM_KIND_ENTRY(name) &kinds::name##_kind(),

namespace tarvo::server::cloud_sync::kinds {

TARVO_SYNC_ITEM_KINDS(TARVO_SYNC_ITEM_KIND_DECLARATION)

}  // namespace tarvo::server::cloud_sync::kinds
