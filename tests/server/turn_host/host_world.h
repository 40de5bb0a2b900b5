#pragma once
// A chat runtime built on a real data home with its host operations, and an asynchronous runtime (one I/O
// thread, stall detector on) to await the host's tasks on.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/chat_runtime_host.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"
#include "support/checked_runtime.h"

namespace tarvo::host_test {

class HostWorld {
 public:
  // `configure` may add to the inputs before the runtime is built.
  explicit HostWorld(const std::filesystem::path& data_home,
                     const std::function<void(server::turn_host::ChatRuntimeInputs&)>& configure = {}) {
    auto root = storage::file_store::FileStore::open(data_home);
    EXPECT_TRUE(root) << root.error().full_text();
    root_store = *root;
    user_storage = std::make_shared<storage::CurrentUserStorage>(data_home);
    meta_reader =
        std::make_shared<storage::file_store::ScopedConversationMetaReader>(root_store, user_storage);
    server::turn_host::ChatRuntimeInputs in;
    in.user_storage = user_storage;
    in.root_store = root_store;
    in.meta_reader = meta_reader;
    if (configure) configure(in);
    auto built = server::turn_host::build_chat_runtime(std::move(in));
    EXPECT_TRUE(built) << built.error().full_text();
    state = *built;
    host = std::make_shared<server::turn_host::ChatRuntimeHost>(state);
    runtime_.start();
  }
  ~HostWorld() { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // Creates the conversation in the current store and authorizes `folder` as its work folder.
  void authorize(const std::string& conversation_id, const std::filesystem::path& folder) {
    ASSERT_TRUE(host->current_store()->ensure_conversation(conversation_id, "t"));
    storage::file_store::AuthorizedWorkspace ws;
    ws.id = "w-" + conversation_id;
    ws.root_path = folder.string();
    ws.display_name = folder.filename().string();
    ws.authorized_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(meta_reader->set_workspace(conversation_id, ws));
  }

  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::ScopedConversationMetaReader> meta_reader;
  std::shared_ptr<server::turn_host::ChatRuntime> state;
  std::shared_ptr<server::turn_host::ChatRuntimeHost> host;

 private:
  async::Runtime runtime_{test::checked_runtime_options()};
};

}  // namespace tarvo::host_test
