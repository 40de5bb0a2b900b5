// The calls of a turn (its answer and its side calls: the title, a summary, a compaction) go out under the
// session key of the account the turn belongs to, or not at all once that account is no longer signed in:
// never under the next account's key, as the cloud's record of the keys it was sent shows.
#include "llm/gateway_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "common/async/block_on.h"
#include "common/cancel_token.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;

class SideCallsOwnAccount : public LlmGateway {
 protected:
  // The first account signed in ("sk-f1"), and the gateway of a turn begun for it (with its account's
  // leaving, when given).
  void first_account_turn(std::optional<CancelToken> leaving = std::nullopt) {
    sign_in();
    const auto ids = h_->run(manager_->current_account_ids());
    ASSERT_TRUE(ids);
    h_->gateway().auth = account_session_keys(manager_, ids->first, ids->second, std::move(leaving));
  }
  // The second account signs in on this machine: its login is the one held from now on.
  void second_account_signs_in() {
    auto login = auth::testing::make_login(clock_.now(), "bob", 2h, 2h, 48h);
    login.user = auth::UserInfo{8, "Bob", "bob@acme", "member"};
    ASSERT_TRUE(manager_->save_cloud_auth(login));
    h_->run(manager_->restore_cloud_auth());
    const auto ids = h_->run(manager_->current_account_ids());
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->second, 8);
  }
  // A whole-reply call such as the title's, and the streamed one of a next round.
  struct Calls {
    Result<std::string> title;
    bool streamed = false;
    std::string stream_error;
  };
  Calls call_both() {
    Calls out;
    std::optional<std::string> none;
    auto title = h_->run(complete_message({ChatMessage::make("user", "alice's first message")}, std::nullopt,
                                          h_->gateway(), settings_, none, none));
    if (title)
      out.title = std::string("answered");
    else
      out.title = fail(title.error().message());
    auto streamed = stream({ChatMessage::make("user", "alice's first message")}, std::string("conv-a"));
    out.streamed = streamed.has_value();
    if (!streamed) out.stream_error = streamed.error().message();
    else (void)h_->drain(*streamed->events);
    return out;
  }
  std::vector<std::string> keys_sent() {
    std::vector<std::string> out;
    for (const auto& r : h_->cloud().gateway_requests()) out.push_back(r.header("Authorization"));
    return out;
  }
};

TEST_F(SideCallsOwnAccount, AfterTheNextAccountSignsInNothingGoesOutUnderItsKey) {
  first_account_turn();
  const Calls before = call_both();
  ASSERT_TRUE(before.title) << before.title.error().message();
  ASSERT_TRUE(before.streamed) << before.stream_error;
  EXPECT_EQ(keys_sent(), (std::vector<std::string>{"Bearer sk-f1", "Bearer sk-f1"}));

  second_account_signs_in();
  const Calls after = call_both();
  ASSERT_FALSE(after.title);
  EXPECT_EQ(after.title.error().message(), kOwnerSignedOutText);
  EXPECT_FALSE(after.streamed);
  EXPECT_EQ(after.stream_error, kOwnerSignedOutText);
  // The cloud saw no request under the second account's key, nor any other.
  EXPECT_EQ(keys_sent(), (std::vector<std::string>{"Bearer sk-f1", "Bearer sk-f1"}));

  // The second account's own turns do get its key.
  h_->gateway().auth = auth_session_keys(manager_);
  const Calls own = call_both();
  ASSERT_TRUE(own.title) << own.title.error().message();
  EXPECT_EQ(keys_sent().back(), "Bearer sk-bob");
}

TEST_F(SideCallsOwnAccount, AfterItsAccountSignsOutATurnsCallsStop) {
  first_account_turn();
  h_->run(manager_->logout());
  const Calls after = call_both();
  ASSERT_FALSE(after.title);
  EXPECT_EQ(after.title.error().message(), kOwnerSignedOutText);
  EXPECT_FALSE(after.streamed);
  EXPECT_TRUE(keys_sent().empty());
}

// The same account signed in again is a new session: a turn begun before its leaving gets no key from it.
TEST_F(SideCallsOwnAccount, OnceItsAccountLeftATurnGetsNoKeyAlsoWhenThatAccountSignedInAgain) {
  CancelToken leaving;
  first_account_turn(leaving);
  const Calls before = call_both();
  ASSERT_TRUE(before.title) << before.title.error().message();
  const std::size_t sent = keys_sent().size();
  leaving.cancel();  // her sign-out; she is signed in again at once (the same login is still held here)
  const Calls after = call_both();
  ASSERT_FALSE(after.title);
  EXPECT_EQ(after.title.error().message(), kOwnerSignedOutText);
  EXPECT_FALSE(after.streamed);
  EXPECT_EQ(keys_sent().size(), sent) << "nothing went out for the turn once its account left";
}

}  // namespace
}  // namespace tarvo::llm_test
