/*
 * Sends assistant messages through the write queue of a built chat runtime and reads them back
 * from disk to see which store they reached. The fixture keeps the root store, the user storage
 * and the runtime; signing in or out on the shared user storage redirects later writes. Each write
 * is scheduled with an acknowledgement, and a test must await that answer before reading the
 * files, because the worker writes in the background. Refused content, release of the runtime with
 * writes pending, and failed builds are covered as well.
 */
#include "server/turn_host/chat_runtime.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/message_write_queue.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::chat_runtime_tests {
namespace {

namespace fs = std::filesystem;
using storage::CurrentUserStorage;
using storage::MessageWriteRequest;
using storage::file_store::FileStore;

// Sets only the two inputs these tests vary and leaves the others at their defaults. Either
// argument may be null, which the build tests use.
server::turn_host::ChatRuntimeInputs inputs(std::shared_ptr<CurrentUserStorage> user_storage, std::shared_ptr<FileStore> root) {
  server::turn_host::ChatRuntimeInputs in;
  in.user_storage = std::move(user_storage);
  in.root_store = std::move(root);
  return in;
}

// The chat runtime's queue over a real root store on the data home and the runtime's own user storage.
class MessageWriteQueue : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    auto root = FileStore::open(tarvo_home());
    ASSERT_TRUE(root) << root.error().full_text();
    root_store_ = *root;
    user_storage_ = std::make_shared<CurrentUserStorage>(tarvo_home());
    auto runtime = server::turn_host::build_chat_runtime(inputs(user_storage_, root_store_));
    ASSERT_TRUE(runtime) << runtime.error().full_text();
    runtime_ = *runtime;
  }
  // The runtime handle is dropped before the base class cleans up, the reverse of the order in
  // SetUp.
  void TearDown() override {
    runtime_.reset();
    FreshHomeTest::TearDown();
  }

  // Schedules one assistant message; the answer is awaited by the caller.
  storage::MessageWriteAckReceiver schedule(const std::string& id, const std::string& conv,
                                            const std::string& content) {
    auto ack = storage::make_message_write_ack();
    auto st = runtime_->message_write_queue->schedule(
        MessageWriteRequest{id, conv, "assistant", content, std::move(ack.sender)});
    // A non-fatal check is needed here, since a fatal one cannot be used in a function that
    // returns a value. The receiver is handed back even after a refusal.
    EXPECT_TRUE(st) << (st ? "" : st.error().full_text());
    return std::move(ack.receiver);
  }
  // Blocks until the worker has answered, so an account change made after this call cannot affect
  // the write.
  Status persist(const std::string& id, const std::string& conv, const std::string& content = "\"hi\"") {
    return storage::wait_for_message_write(schedule(id, conv, content));
  }
  // A failed load ends up as an empty list, the same as a conversation without messages.
  static std::vector<std::string> ids_in(const fs::path& root, const std::string& conv) {
    std::vector<std::string> out;
    auto messages = storage::file_store::load_conversation_messages(root, conv);
    if (messages)
      for (const auto& m : *messages) out.push_back(m.id);
    return out;
  }
  std::shared_ptr<FileStore> root_store_;
  std::shared_ptr<CurrentUserStorage> user_storage_;
  std::shared_ptr<server::turn_host::ChatRuntime> runtime_;
  tarvo::testing::ProcessLog log_;
};

TEST_F(MessageWriteQueue, InsertsGoToTheStoreOfTheActiveScope) {
  // The same conversation id is used in both stores, so only the active account decides where a
  // message lands: m1 and m3 in the data home, m2 under the account's root. Signing out sends
  // writes back to the first store, behind m1.
  const fs::path user_root = storage::user_root_dir(tarvo_home(), {1, 2});
  ASSERT_TRUE(persist("m1", "c1"));  // nobody signed in: the data home's root store
  ASSERT_TRUE(user_storage_->activate(1, 2));
  ASSERT_TRUE(persist("m2", "c1"));
  user_storage_->deactivate();
  ASSERT_TRUE(persist("m3", "c1"));
  EXPECT_EQ(ids_in(tarvo_home(), "c1"), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(ids_in(user_root, "c1"), std::vector<std::string>{"m2"});

  auto stored = storage::file_store::load_conversation_messages(user_root, "c1");
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->front().role, "assistant");
  EXPECT_EQ(stored->front().conversation_id, "c1");
  // The content was scheduled as JSON text with quotes and is stored parsed, as the plain string
  // hi.
  EXPECT_EQ(stored->front().content, nlohmann::json("hi"));
  EXPECT_EQ(stored->front().schema_version, 2);
}

TEST_F(MessageWriteQueue, RefusedInsertsAreAnsweredAndTheNextRequestStillProceeds) {
  struct Case {
    const char* name;
    std::string conv, content, error_part;
  };
  // The expected wording is taken from the parser itself by giving it the same broken text, so the
  // test does not depend on the exact message.
  const std::string reader_error = parse_json("{\"text\": ").error().message();
  const Case cases[] = {
      {"content that is not JSON", "c1", "{\"text\": ", reader_error},
      {"content with trailing text", "c1", "\"a\" \"b\"", ""},
      {"conversation id leaving the store", "../escaped", "\"x\"", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad_id = "bad" + std::to_string(++n);
    const std::string good_id = "good" + std::to_string(n);
    // The good write is queued before the bad one is answered, which shows that the worker carries
    // on after a failure rather than stopping or losing what follows.
    auto bad = schedule(bad_id, c.conv, c.content);
    auto good = schedule(good_id, "c1", "{\"text\": \"ok\"}");
    auto answer = storage::wait_for_message_write(std::move(bad));
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find(c.error_part), std::string::npos) << answer.error().message();
    EXPECT_TRUE(storage::wait_for_message_write(std::move(good)));
    // The caller and the log must report the same failure: one line for the bad id, containing the
    // message from the acknowledgement.
    auto logged = log_.messages_with("[message_write_queue] failed to persist assistant insert id=" + bad_id +
                                     " conv=" + c.conv + ": ");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(answer.error().message()), std::string::npos);
  }
  EXPECT_EQ(ids_in(tarvo_home(), "c1"), (std::vector<std::string>{"good1", "good2", "good3"}));
  // Starting from the conversations directory, "../escaped" would lead to this folder in the data
  // home, so it must not exist.
  EXPECT_FALSE(fs::exists(tarvo_home() / "escaped"));
  EXPECT_FALSE(fs::exists(tarvo_home() / "conversations" / ".." / "escaped"));
}

TEST_F(MessageWriteQueue, ReleasedRuntimeStillWritesWhatWasQueued) {
  std::vector<storage::MessageWriteAckReceiver> waits;
  // The receivers are held outside the runtime, so all 20 answers can still arrive after it is
  // released. Pending writes are finished, not discarded.
  for (int i = 0; i < 20; ++i) waits.push_back(schedule("m" + std::to_string(i), "c1", "\"x\""));
  runtime_.reset();  // the last sending handle goes with it
  for (auto& w : waits) EXPECT_TRUE(storage::wait_for_message_write(std::move(w)));
  EXPECT_EQ(ids_in(tarvo_home(), "c1").size(), 20u);
}

TEST_F(MessageWriteQueue, RuntimeIsNotBuiltWithoutItsWorker) {
  // Makes a single worker start fail. The first build below uses it up, and the last build of this
  // test starts its worker normally.
  storage::testing::fail_next_worker_start();
  auto runtime = server::turn_host::build_chat_runtime(inputs(user_storage_, root_store_));
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().message(), "message write worker should start");
  // A root store is required, while a user storage is optional, as the next build shows.
  EXPECT_FALSE(server::turn_host::build_chat_runtime(inputs(user_storage_, nullptr)));
  // Without a user storage every message goes to the root store.
  auto unscoped = server::turn_host::build_chat_runtime(inputs(nullptr, root_store_));
  ASSERT_TRUE(unscoped);
  // Replaces the runtime from SetUp because persist() sends through runtime_.
  runtime_ = *unscoped;
  EXPECT_TRUE(persist("m1", "c2"));
  EXPECT_EQ(ids_in(tarvo_home(), "c2"), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace tarvo::chat_runtime_tests
