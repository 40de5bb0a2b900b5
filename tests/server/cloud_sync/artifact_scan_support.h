#pragma once
// Conversations with messages and generated files written by the real store into a temporary data home.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync::testing {

class StoreHome {
 public:
  StoreHome() : store_(dir_.path() / "home" / "store") {}
  std::filesystem::path data_home() const { return dir_.path() / "home"; }
  std::filesystem::path user_root() const { return dir_.path() / "user"; }
  std::filesystem::path conversation_dir(const std::string& id) const {
    return store_.root() / "conversations" / id;
  }
  storage::file_store::FileStore& store() { return store_; }

  void conversation(const std::string& id) { EXPECT_TRUE(store_.ensure_conversation(id, "对话 " + id)); }
  void message(const std::string& conversation, const std::string& id, const std::string& role,
               nlohmann::json content,
               std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    storage::file_store::StoredMessage m;
    m.id = id;
    m.conversation_id = conversation;
    m.role = role;
    m.content = std::move(content);
    m.created_at = format_rfc3339(at);
    EXPECT_TRUE(store_.append_message(m));
  }
  // A generated entry whose file lies at <conversation folder>/<stored path> (written when `bytes` is given).
  void generated(const std::string& conversation, const std::string& id, const std::string& stored_path,
                 std::optional<std::string> bytes, std::optional<std::string> message_id = std::nullopt,
                 std::string scope = "conversation",
                 std::optional<storage::file_store::FileStorageRoot> root = std::nullopt) {
    if (bytes) tarvo::testing::write_text_file(conversation_dir(conversation) / stored_path, *bytes);
    storage::file_store::NewGeneratedFile file;
    file.file_id = id;
    file.conversation_id = conversation;
    file.message_id = std::move(message_id);
    file.file_name = std::filesystem::path(stored_path).filename().string();
    file.stored_path = stored_path;
    file.file_type = "text/plain";
    file.file_size = bytes ? bytes->size() : 0;
    file.category = "artifact";
    EXPECT_TRUE(store_.add_file_entry(file, std::move(scope), std::move(root)));
  }

 private:
  tarvo::testing::TempDir dir_;
  storage::file_store::FileStore store_;
};

}  // namespace tarvo::server::cloud_sync::testing
