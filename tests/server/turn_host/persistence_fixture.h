/*
 * Wires the pieces that a persistence test needs and takes them down in a fixed order. A queued
 * message passes from the write queue through gate_ to the UserMessageSink, which is built on the
 * same user_storage_ and store_ that the runtime uses. Tests drive asynchronous code with run and
 * read the outcome from disk with messages. With the gate closed, they can look at the state
 * between queueing a message and storing it.
 */
#pragma once
// A chat runtime over a real file store in the test's data home: a workspace folder as the storage root of
// conversations without a work folder, an in-memory permission store, and a message write queue of its own
// whose worker can be held back at a gate.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "runtime/permissions/permission_store.h"
#include "server/turn_host/chat_runtime.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/message_write_queue.h"
#include "storage/user_message_sink.h"
#include "support/checked_runtime.h"
#include "support/gated_sink.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::persistence_tests {

using tarvo::testing::GatedSink;

class PersistenceTest : public tarvo::testing::FreshHomeTest {
 protected:
  // The fatal checks return before a failed result is dereferenced. The executor starts last, once
  // the runtime has all its parts.
  void SetUp() override {
    auto store = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(store) << store.error().full_text();
    store_ = *store;
    user_storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    workspace_ = root() / "workspace";
    std::filesystem::create_directories(workspace_);
    runtime_ = std::make_shared<server::turn_host::ChatRuntime>();
    runtime_->root_store = store_;
    runtime_->user_storage = user_storage_;
    runtime_->file_manager = std::make_shared<storage::FileManager>(workspace_);
    runtime_->permission_store = std::make_shared<runtime::permissions::PermissionStore>(std::nullopt, std::nullopt);
    // The gate stands between the queue and the real sink, and is opened before the queue starts,
    // so by default no write is ever held back.
    gate_ = std::make_shared<GatedSink>(std::make_shared<storage::UserMessageSink>(user_storage_, store_));
    if (!hold_writes_) gate_->open();
    auto queue = storage::MessageWriteQueue::start(gate_);
    ASSERT_TRUE(queue) << queue.error().full_text();
    runtime_->message_write_queue = *queue;
    rt_.start();
  }
  void TearDown() override {
    // Has to come before shutdown: a worker still waiting at a closed gate could not finish its
    // write, and the shutdown might wait for it.
    gate_->open();
    runtime_->message_write_queue->shutdown();
    rt_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    // Blocks the test thread until the task ends. A task that waits for its message to be stored
    // would not return while the gate is closed.
    return async::block_on(rt_.executor(), std::move(task));
  }
  void make_conversation(const std::string& id) { ASSERT_TRUE(store_->ensure_conversation(id, "t")); }
  std::vector<storage::file_store::StoredMessage> messages(const std::string& conv) const {
    // Reads the files directly, past the queue, so a message shows up only after the worker has
    // written it. A failed load is reported and gives an empty list.
    auto loaded = storage::file_store::load_conversation_messages(store_->root(), conv);
    EXPECT_TRUE(loaded) << loaded.error().full_text();
    return loaded ? *loaded : std::vector<storage::file_store::StoredMessage>{};
  }
  std::filesystem::path messages_file(const std::string& conv) const {
    // Spells out the store's folder layout by hand, as conv_dir does, and must change together
    // with it. Neither checks that the path exists.
    return store_->root() / "conversations" / conv / "messages.jsonl";
  }
  std::filesystem::path conv_dir(const std::string& conv) const { return store_->root() / "conversations" / conv; }

  // SetUp reads this once; later on, only opening the gate itself has an effect.
  bool hold_writes_ = false;  // set in a derived constructor to start with the gate closed
  std::shared_ptr<storage::file_store::FileStore> store_;
  std::shared_ptr<storage::CurrentUserStorage> user_storage_;
  std::filesystem::path workspace_;
  std::shared_ptr<server::turn_host::ChatRuntime> runtime_;
  std::shared_ptr<GatedSink> gate_;
  async::Runtime rt_{test::checked_runtime_options()};
  // Constructed along with the fixture, before SetUp runs.
  tarvo::testing::ProcessLog log_{"app_lib::server::chat_runtime"};
};

}  // namespace tarvo::persistence_tests
