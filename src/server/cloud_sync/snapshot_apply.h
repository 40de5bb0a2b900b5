#pragma once
// A downloaded conversation snapshot made to fit this device (the local authorised workspace kept, copies
// re-addressed and labelled, file references portable), checked against its item and committed in one
// transaction; and the strict reader of its messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::server::cloud_sync {

// The document as it arrives: an object of the three members, or an array of their values in this order.
struct ConversationSnapshot {
  std::uint32_t schema_version = 0;
  storage::file_store::ConversationMeta conversation;
  std::vector<storage::file_store::StoredMessage> messages;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ConversationSnapshot",
                         field("schemaVersion", &ConversationSnapshot::schema_version),
                         field("conversation", &ConversationSnapshot::conversation),
                         field("messages", &ConversationSnapshot::messages))
        .accept_array();
  }
};

Result<ConversationSnapshot> read_conversation_snapshot(std::string_view content);
// The messages of a snapshot: every element a full stored message, the first bad one failing the whole read.
Result<std::vector<storage::file_store::StoredMessage>> read_synced_messages(std::string_view messages_json);

Status apply_conversation_snapshot(storage::file_store::FileStore& store, const UserScopePaths& paths,
                                   const RemoteItem& item, std::string_view content);

// The artifact records of the conversation's files that came from the cloud downloads folder.
Status rerecord_cloud_download_artifacts(storage::file_store::FileStore& store,
                                         std::string_view conversation_id);

}  // namespace tarvo::server::cloud_sync
