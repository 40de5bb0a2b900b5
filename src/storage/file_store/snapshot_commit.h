#pragma once
// Replacing a conversation with a downloaded snapshot in one step: the six files it may change are copied
// into a transaction folder with a manifest of what existed; a commit marker ends it. An interrupted
// transaction is finished or undone by the recovery that every opening and every commit runs first.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

inline constexpr std::size_t kSnapshotEntryCount = 6;

struct ConversationSnapshotTransaction {
  std::uint32_t version = 1;
  std::string conversation_id;
  bool conversation_dir_existed = false;
  std::vector<bool> existing_files;

  static auto json_record() {
    using tarvo::field;
    using T = ConversationSnapshotTransaction;
    return tarvo::record("ConversationSnapshotTransaction", field("version", &T::version),
                         field("conversation_id", &T::conversation_id),
                         field("conversation_dir_existed", &T::conversation_dir_existed),
                         field("existing_files", &T::existing_files))
        .accept_array();
  }
};

// root/cloud-storage/conversation-snapshot-transaction.
std::filesystem::path conversation_snapshot_transaction_dir(const std::filesystem::path& root);
// index.json, index.json.bak, conv.json, conv.json.bak, messages.jsonl, messages.snapshot-current.
std::array<std::filesystem::path, kSnapshotEntryCount> conversation_snapshot_entries(
    const std::filesystem::path& root, const ConversationId& conversation_id);
// A conversation id (one plain path component) of at most 128 bytes; else "invalid cloud conversation id".
Result<ConversationId> validate_cloud_conversation_id(std::string_view conversation_id);

// Writes "<name>.snapshot-transaction.tmp" beside the target, flushes it and moves it over the target.
Status write_snapshot_file(const std::filesystem::path& target, std::string_view bytes);
// A missing path is success.
Status remove_file_if_exists(const std::filesystem::path& path);
Status remove_dir_all_if_exists(const std::filesystem::path& path);

// The recovery itself, without the writer mutex (the commit holds it; an opening runs before sharing).
Status recover_conversation_snapshot_transaction(const std::filesystem::path& root);

}  // namespace tarvo::storage::file_store
