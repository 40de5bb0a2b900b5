/*
 * Checks the life of a pending permission request: an insert hands back a receiver, a later
 * resolve or a bulk removal delivers the answer through it, and the entry leaves the store either
 * way. The tests play both sides, keeping or dropping the receiver to stand for a turn that still
 * waits or has gone. Entries are keyed by tool call id, while counting, listing and bulk removal
 * go by conversation id. Receiving is asynchronous, so the fixture runs a small runtime for it,
 * whereas the store is called directly from the test thread.
 */
#include "runtime/permissions/pending_permission_request_store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::permissions {
namespace {

// Fills every field the tests compare, so that equality with a fresh request(id) shows a stored
// entry is unchanged. The id is copied, not moved, because the tool call below needs it again.
PendingPermissionRequest request(std::string id, std::string conversation = "conv-1") {
  PendingPermissionRequest r;
  r.tool_call_id = id;
  r.conversation_id = std::move(conversation);
  r.run_id = "run-1";
  r.tool_name = "Write";
  r.capability_scopes = {"workspace:write"};
  r.message = "write?";
  r.suggestions = {"仅本次允许", "永久允许", "拒绝"};
  r.remember_options = {RuleSource::Session, RuleSource::User};
  r.tool_call = tools::RuntimeToolCall{id, "Write", std::nullopt, nlohmann::json{{"path", "a"}}};
  r.path_auth_scope = "pathwrite:/w";
  r.default_destination = RuleSource::Session;
  r.mode = run::PermissionMode::AcceptEdits;
  return r;
}

class PendingPermission : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  void TearDown() override { rt_.stop(); }

  // Awaits the receiver on the runtime, with a deadline.
  std::optional<Result<PermissionResolution>> wait(PermissionResolutionReceiver rx) {
    // The coroutine takes the receiver as a shared_ptr parameter, which is copied into its frame;
    // the receiver therefore lives as long as the coroutine, even if this function has already
    // returned at the deadline.
    auto shared = std::make_shared<PermissionResolutionReceiver>(std::move(rx));
    auto task =
        [](std::shared_ptr<PermissionResolutionReceiver> r) -> async::Task<Result<PermissionResolution>> {
      co_return co_await r->receive();
    };
    // The result has two layers, an optional around a Result, so callers test both with got &&
    // *got before they read the resolution.
    return testing::run_on(rt_, task(shared));
  }

  async::Runtime rt_{async::Runtime::Options{1, 1}};
  PendingPermissionRequestStore store_;
};

TEST_F(PendingPermission, InsertLookUpAndResolve) {
  auto rx = store_.insert_pending_permission_request(request("call-1"));
  ASSERT_TRUE(rx);
  // The conversation differs but the tool call id is the same, and that alone makes the insert
  // fail.
  auto second = store_.insert_pending_permission_request(request("call-1", "conv-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "pending permission request already exists for tool_call_id: call-1");
  // The first entry is untouched by the refused insert.
  ASSERT_TRUE(store_.get_pending_permission_request("call-1"));
  // Compares the whole request, so the conversation must still be conv-1 and not the conv-2 of the
  // refused insert.
  EXPECT_EQ(*store_.get_pending_permission_request("call-1"), request("call-1"));
  EXPECT_TRUE(store_.has_pending_permission_request("call-1"));
  EXPECT_EQ(store_.count_pending_permission_requests("conv-1"), 1u);
  EXPECT_TRUE(store_.list_pending_permission_request_records("CONV-1").empty()) << "ids compare exactly";

  resolution::Approve approve{"go ahead", std::nullopt, nlohmann::json{{"path", "b"}}, true,
                              RuleSource::User};
  // Resolved before anyone receives: the answer has to wait in the channel until wait() reads it
  // below.
  ASSERT_TRUE(store_.resolve_pending_permission_record("call-1", approve));
  auto got = wait(std::move(*rx));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<resolution::Approve>(**got), approve);
  EXPECT_FALSE(store_.has_pending_permission_request("call-1"));

  auto again = store_.resolve_pending_permission_record("call-1", resolution::Cancel{"x"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "pending permission request not found: call-1");
}

TEST_F(PendingPermission, WaiterGoneFailsDeliveryAndRemovesTheEntry) {
  {
    auto rx = store_.insert_pending_permission_request(request("call-1"));
    ASSERT_TRUE(rx);
  }  // the turn stopped waiting
  // The entry exists but its receiver is destroyed, so this fails with the delivery error. The
  // same call again reports not found, which shows that a failed delivery also removes the entry.
  auto first =
      store_.resolve_pending_permission_record("call-1", resolution::Deny{"no", std::nullopt, false, {}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to deliver permission resolution");
  auto second =
      store_.resolve_pending_permission_record("call-1", resolution::Deny{"no", std::nullopt, false, {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "pending permission request not found: call-1");
}

TEST_F(PendingPermission, StoppingASessionCancelsItsRequests) {
  // Keeps the receivers alive past the loop; a dropped one would no longer be counted by the
  // removal.
  std::vector<PermissionResolutionReceiver> waiting;
  for (const char* id : {"a", "b", "c"}) {
    auto rx = store_.insert_pending_permission_request(request(id));
    ASSERT_TRUE(rx);
    waiting.push_back(std::move(*rx));
  }
  auto other = store_.insert_pending_permission_request(request("other", "conv-2"));
  ASSERT_TRUE(other);
  {
    // A request of the session whose turn is gone is removed but not counted.
    auto gone = store_.insert_pending_permission_request(request("gone"));
    ASSERT_TRUE(gone);
  }

  // Four entries belong to conv-1 at this point: a, b, c and gone. Three have a live receiver,
  // hence 3, and the count of 0 further down shows that the fourth was removed as well.
  EXPECT_EQ(store_.remove_pending_permission_requests("conv-1", kSessionStoppedPermissionMessage), 3u);
  for (auto& rx : waiting) {
    auto got = wait(std::move(rx));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::get<resolution::Cancel>(**got).message,
              "Permission request cancelled because the session was stopped.");
  }
  EXPECT_EQ(store_.count_pending_permission_requests("conv-1"), 0u);
  EXPECT_EQ(store_.count_pending_permission_requests("conv-2"), 1u) << "other conversations are untouched";
  // An unknown conversation is no error; nothing is removed and the result is 0.
  EXPECT_EQ(store_.remove_pending_permission_requests("conv-9", "x"), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::permissions
