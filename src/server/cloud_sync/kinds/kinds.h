#pragma once
// The rule record of each kind of sync item, each defined in its own file of this folder; the list in
// sync_item_kind.cpp names them all.
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_sync {

const SyncItemKind& skill_kind();
const SyncItemKind& memory_kind();
const SyncItemKind& artifact_kind();
const SyncItemKind& employee_kind();
const SyncItemKind& schedule_kind();
const SyncItemKind& conversation_kind();

}  // namespace tarvo::server::cloud_sync
