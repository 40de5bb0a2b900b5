// Work that began for an account keeps that account to its end. Two accounts (alice, bob) of the loopback
// cloud on one server: the minute's pass fires many of alice's due one-time items, and bob signs in over her
// (or she signs out and he signs in) while one of her firings waits on the cloud's lease. Bob's folder, his
// log lines and the cloud calls made under his key hold nothing of hers; the firing cut off records why in
// her own history, and none of her items is spent on a false cause: those not fired stay due and fire at
// her next sign-in.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../two_account_server.h"
#include "common/async/notify.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "logging/log_account.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/occurrence.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/session/auto_title.h"
#include "storage/file_store/file_store.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/projects/execution_lease.h"
#include "schedule_fixture.h"
#include "storage/current_user_storage.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/run_start.h"
#include "web_api/schedules/cloud_execution_leases.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api::runs_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::bearer_is_hers;
using test::expect_marked_requests_hers;
using test::files_holding;
using test::folders_in;
using test::HeldLeases;
using test::kAlice;
using test::kBob;
using test::kLeavings;
using test::Leaving;
using test::TwoAccountServer;
constexpr int kItems = 24;
// The firing the switch lands in: the pass has fired the ones before it.
constexpr int kHeldAt = 9;
// What her items' prompts and ids carry, so that any trace of them elsewhere is found.
constexpr const char* kHerMark = "爱丽丝的日程";

class FiringsKeepTheirAccount : public tarvo::testing::FreshHomeTest {};
class SignInOverAnother : public tarvo::testing::FreshHomeTest {};

std::string item_id(int n) { return "alice-item-" + std::to_string(n); }

// Due since `planned`.
agenda::AgendaItem her_item(int n, agenda::UtcTime planned) {
  agenda::AgendaItem item = schedule_item(item_id(n), 0s);
  item.start_at = planned;
  item.next_fire_at = agenda::AgendaTime(planned);
  item.title = std::string(kHerMark) + " " + std::to_string(n);
  item.prompt = std::string(kHerMark) + "：第 " + std::to_string(n) + " 件事";
  return item;
}

// Waits until every firing of her items has its final line; the items that have any line.
std::set<std::string> wait_firings_closed(const agenda::AgendaStore& store) {
  std::set<std::string> fired;
  const bool closed = tarvo::test::wait_until(
      [&] {
        fired.clear();
        for (int n = 0; n < kItems; ++n) {
          auto lines = agenda::load_agenda_occurrences(store, item_id(n), agenda::kAllOccurrences);
          if (!lines) return false;
          if (!lines->empty()) fired.insert(item_id(n));
          for (const auto& line : *lines)
            if (line.status == agenda::OccurrenceStatus::Running) return false;
        }
        return true;
      },
      120s);
  EXPECT_TRUE(closed) << "a firing of hers never wrote its final line";
  return fired;
}

// The pass fires her items while `leave` makes her account leave in the middle of its kHeldAt-th firing.
void switch_in_the_middle_of_the_pass(const fs::path& root, void (*leave)(TwoAccountServer&)) {
  TwoAccountServer s(root);
  const fs::path alice_root = s.user_root();
  ASSERT_EQ(alice_root, s.root_of(kAlice));
  const auto store = agenda::agenda_store_at(alice_root);
  const agenda::UtcTime planned = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 90s;
  for (int n = 0; n < kItems; ++n) {
    auto inserted = agenda::insert_agenda_item(store, her_item(n, planned));
    ASSERT_TRUE(inserted) << inserted.error().full_text();
    ASSERT_TRUE(inserted->next_fire_at && inserted->next_fire_at->value == planned);
  }
  auto leases = std::make_shared<HeldLeases>(kHeldAt);
  host_services(*s.api_).execution_leases = leases;
  const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
  tarvo::testing::ProcessLog log;

  agenda::AgendaRunner runner(core(*s.api_).user_storage, start_scheduled_agenda_run(s.api_));
  auto one_pass = [&runner]() -> async::Task<int> {
    co_await runner.run_pass();
    co_return 0;
  };
  std::thread pass([&] { s.server_->run(one_pass()); });
  const bool reached = tarvo::test::wait_until([&] { return leases->reached.load(); }, 60s);
  if (reached) leave(s);
  leases->let_go();
  pass.join();
  ASSERT_TRUE(reached) << "the pass never reached its firing number " << kHeldAt;
  EXPECT_EQ(runner.passes(), 1u);
  const std::set<std::string> fired = wait_firings_closed(store);

  // Bob's folder holds nothing of hers: no conversation at all, none of her items, lines or texts.
  const fs::path bob_root = s.root_of(kBob);
  ASSERT_TRUE(fs::is_directory(bob_root)) << "bob is signed in";
  EXPECT_EQ(folders_in(bob_root / "conversations"), 0u) << "no conversation of her firings in his list";
  EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
  EXPECT_EQ(files_holding(bob_root, "alice-item-"), std::vector<std::string>{});

  // His log lines hold nothing of hers.
  const std::string his_lines = logging::keep_log_lines_for_account(log.text(), kBob);
  EXPECT_EQ(his_lines.find("alice-item-"), std::string::npos) << his_lines;
  EXPECT_EQ(his_lines.find(kHerMark), std::string::npos) << his_lines;

  // Nothing of hers went to the cloud under his key.
  expect_marked_requests_hers(s, her_keys, kHerMark);

  // Her items: those fired before the switch fired as hers, their conversations in her folder; a firing
  // the switch cut off (and any not fired) is still due at its planned instant; no line names a false cause.
  EXPECT_EQ(fired.size(), static_cast<std::size_t>(kHeldAt - 1)) << "the ones before the switch fired, none after it";
  for (int n = 0; n < kItems; ++n) {
    SCOPED_TRACE(item_id(n));
    auto item = agenda::load_agenda_item(store, item_id(n));
    ASSERT_TRUE(item) << item.error().full_text();
    auto lines = agenda::load_agenda_occurrences(store, item_id(n), agenda::kAllOccurrences);
    ASSERT_TRUE(lines) << lines.error().full_text();
    bool cut = !fired.contains(item_id(n));
    for (const auto& line : *lines) {
      EXPECT_TRUE(fs::exists(alice_root / "conversations" / line.conversation_id / "conv.json"))
          << "its conversation is in her folder";
      if (line.status != agenda::OccurrenceStatus::Failed) continue;
      EXPECT_EQ(line.error_summary.value_or(""), kFiringCutByAccountLeavingText) << "the true cause, nothing else";
      cut = true;
    }
    if (cut) {
      EXPECT_EQ(item->status, agenda::AgendaStatus::Active);
      ASSERT_TRUE(item->next_fire_at.has_value()) << "an item the switch cut off is not spent";
      EXPECT_EQ(item->next_fire_at->value, planned);
    } else {
      EXPECT_FALSE(item->next_fire_at.has_value()) << "a one-time item that ran moved on";
    }
  }

  // Back as her, the next pass fires what the switch held back, in her folder.
  host_services(*s.api_).execution_leases = std::make_shared<test::ScriptedLeases>(LeaseAcquisition::NotRequired);
  s.sign_out(kBob);
  s.sign_in_alice_again();
  s.server_->run(one_pass());
  for (int n = 0; n < kItems; ++n) {
    auto item = agenda::load_agenda_item(store, item_id(n));
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->next_fire_at.has_value()) << item_id(n) << " fired at her next sign-in";
  }
  (void)wait_firings_closed(store);
  EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
}

TEST_F(FiringsKeepTheirAccount, ASignInOverHerInTheMiddleOfThePassLeavesBobNothingAndSpendsNothingFalsely) {
  switch_in_the_middle_of_the_pass(root(), [](TwoAccountServer& s) { s.sign_in_bob(); });
}

TEST_F(FiringsKeepTheirAccount, HerSignOutThenHisSignInInTheMiddleOfThePassLeavesBobNothingAndSpendsNothingFalsely) {
  switch_in_the_middle_of_the_pass(root(), [](TwoAccountServer& s) {
    s.sign_out(kAlice);
    s.sign_in_bob();
  });
}

// What her conversation holds of a run her leaving cut: the account-left cause, never a damaged file or an
// expired login she never had.
void expect_cut_recorded_in(const fs::path& conversation_dir) {
  EXPECT_NE(files_holding(conversation_dir, kRunCutByAccountLeavingText), std::vector<std::string>{})
      << "her conversation says why the run stopped";
  EXPECT_EQ(files_holding(conversation_dir, "登录已过期"), std::vector<std::string>{});
  EXPECT_EQ(files_holding(conversation_dir, "File corrupted"), std::vector<std::string>{});
}

// A run of hers is under way, the model holding its answer open, when her account leaves: the run stops
// there (not at the server's stop), her conversation records the account-left cause, a one-time item so
// cut is due again at its planned instant, and bob's folder, his log lines and his key get nothing of it.
TEST_F(FiringsKeepTheirAccount, ARunInFlightWhenSheLeavesStopsAsHerLeavingAndReachesNothingOfHis) {
  for (const Leaving& leaving : kLeavings) {
    SCOPED_TRACE(leaving.what);
    TwoAccountServer s(root() / (std::string("f") + std::to_string(&leaving - kLeavings)));
    const fs::path alice_root = s.root_of(kAlice);
    const auto store = agenda::agenda_store_at(alice_root);
    const agenda::UtcTime planned = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 90s;
    ASSERT_TRUE(agenda::insert_agenda_item(store, her_item(0, planned)));
    host_services(*s.api_).execution_leases = std::make_shared<test::ScriptedLeases>(LeaseAcquisition::NotRequired);
    const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
    tarvo::testing::ProcessLog log;
    s.hold_next_answer();

    agenda::AgendaRunner runner(core(*s.api_).user_storage, start_scheduled_agenda_run(s.api_));
    auto one_pass = [&runner]() -> async::Task<int> {
      co_await runner.run_pass();
      co_return 0;
    };
    s.server_->run(one_pass());
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !s.cloud_->gateway_requests().empty(); }, 60s))
        << "her firing's run never asked the model";
    leaving.leave(s);

    // The run stopped when she left: its firing has its final line long before the server stops.
    std::optional<agenda::Occurrence> last;
    const bool closed = tarvo::test::wait_until(
        [&] {
          auto lines = agenda::load_agenda_occurrences(store, item_id(0), agenda::kAllOccurrences);
          if (!lines || lines->empty() || lines->back().status == agenda::OccurrenceStatus::Running) return false;
          last = lines->back();
          return true;
        },
        60s);
    ASSERT_TRUE(closed) << "her firing's run went on after she left";
    EXPECT_EQ(last->status, agenda::OccurrenceStatus::Failed);
    EXPECT_EQ(last->error_summary.value_or(""), kFiringCutByAccountLeavingText) << "the true cause, nothing else";
    // The item is put back right after its final line is written.
    std::optional<agenda::AgendaItem> item;
    const bool due_again = tarvo::test::wait_until(
        [&] {
          auto read = agenda::load_agenda_item(store, item_id(0));
          if (!read || !read->next_fire_at) return false;
          item = *read;
          return true;
        },
        60s);
    ASSERT_TRUE(due_again) << "a one-time item the leaving cut is not spent";
    EXPECT_EQ(item->status, agenda::AgendaStatus::Active);
    EXPECT_EQ(item->next_fire_at->value, planned);
    expect_cut_recorded_in(alice_root / "conversations" / last->conversation_id);

    const fs::path bob_root = s.root_of(kBob);
    EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
    EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
    EXPECT_EQ(files_holding(bob_root, last->conversation_id), std::vector<std::string>{});
    const std::string his_lines = logging::keep_log_lines_for_account(log.text(), kBob);
    EXPECT_EQ(his_lines.find(last->conversation_id), std::string::npos) << his_lines;
    EXPECT_EQ(his_lines.find(kHerMark), std::string::npos) << his_lines;
    expect_marked_requests_hers(s, her_keys, kHerMark);
  }
}

// A message she posted from her page is her own run, not work begun for her: it goes on to its end as she
// leaves, writing its answer whole into her conversation in her folder, and bob's folder, his log lines and
// his key get nothing of it.
TEST_F(FiringsKeepTheirAccount, HerPagesRunInFlightWhenSheLeavesEndsWholeInHerConversationOnly) {
  for (const Leaving& leaving : kLeavings) {
    SCOPED_TRACE(leaving.what);
    TwoAccountServer s(root() / (std::string("b") + std::to_string(&leaving - kLeavings)));
    const std::string conversation_id = s.new_conversation_of_signed_in();
    ASSERT_FALSE(conversation_id.empty());
    const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
    tarvo::test::GatewayScript held;
    held.streamed_only = true;
    held.events = {tarvo::test::GatewayEvent{"content.delta", R"({"delta":"写到一半"})"},
                   tarvo::test::GatewayEvent{"content.delta", R"({"delta":"，写完了"})"},
                   tarvo::test::GatewayEvent{"response.completed",
                                             R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
    held.gate_before = 1;
    s.cloud_->queue_gateway_script(std::move(held));

    auto posted = s.send(kAlice, net::HttpMethod::post, "/api/v1/conversations/" + conversation_id + "/runs",
                         json{{"content", std::string(kHerMark) + "：写周报"}});
    ASSERT_EQ(posted.head.status, 200) << posted.body;
    const std::string run_id = json::parse(posted.body).value("runId", "");
    ASSERT_FALSE(run_id.empty()) << posted.body;
    // Its end is awaited before the server stops: the run is held at the model until let go below.
    auto ended = run_slots(*s.api_).run_book->await_end(run_id);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !s.cloud_->gateway_requests().empty(); }, 60s))
        << "her run never asked the model";
    leaving.leave(s);
    s.cloud_->release_gateway_gate();

    const fs::path dir = s.root_of(kAlice) / "conversations" / conversation_id;
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !files_holding(dir, "写到一半，写完了").empty(); }, 60s))
        << "her answer was not stored whole in her conversation";
    EXPECT_EQ(files_holding(dir, kRunCutByAccountLeavingText), std::vector<std::string>{});
    const fs::path bob_root = s.root_of(kBob);
    EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
    EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
    EXPECT_EQ(files_holding(bob_root, conversation_id), std::vector<std::string>{});
    expect_marked_requests_hers(s, her_keys, kHerMark);
    // The run ends by itself, not cut by the server's stop (which would leave its last steps unwritten).
    auto wait_end = [&ended]() -> async::Task<bool> {
      auto outcome = co_await async::with_timeout(ended.receive(), 60s);
      co_return outcome.has_value();
    };
    EXPECT_TRUE(s.server_->run(wait_end())) << "her run did not end";
  }
}

// A run her work took her handle for (a firing, a queued message of hers) reaches the run entry only after
// she has left: the entry uses that handle and no other, so the run is refused for that cause, and neither
// bob's folder nor the model gateway gets anything of hers.
TEST_F(FiringsKeepTheirAccount, ARunEnteredForHerOnceSheLeftIsRefusedForThatCauseAndReachesNothingElse) {
  struct Road {
    const char* what;
    RunRequest (*request)(const std::string& conversation_id);
  };
  const Road roads[] = {
      {"a firing's run",
       [](const std::string& id) { return RunRequest::schedule(id, std::string(kHerMark) + "：日报"); }},
      {"a queued message of hers",
       [](const std::string& id) {
         return RunRequest::queued(
             runtime::pending::new_pending_chat_request(id, std::string(kHerMark) + "：日报", {}));
       }},
  };
  for (const Leaving& leaving : kLeavings) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(leaving.what) + ", " + road.what);
      TwoAccountServer s(root() / (std::string("r") + std::to_string(&road - roads) + leaving.what));
      auto her = core(*s.api_).user_storage->account_handle();
      ASSERT_TRUE(her);
      const std::string conversation_id = s.new_conversation_of_signed_in();
      ASSERT_FALSE(conversation_id.empty());
      const std::size_t gateway_before = s.cloud_->gateway_requests().size();

      leaving.leave(s);
      RunRequest request = road.request(conversation_id);
      request.account = her;
      auto enter = [state = s.api_, request = std::move(request)]() mutable -> async::Task<std::string> {
        auto run = co_await enter_run(std::move(state), std::move(request));
        if (!run) co_return run.error().message;
        co_return std::string("started ") + run->run_id;
      };
      EXPECT_EQ(s.server_->run(enter()), kRunCutByAccountLeavingText);

      const fs::path bob_root = s.root_of(kBob);
      EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
      EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
      EXPECT_EQ(files_holding(bob_root, conversation_id), std::vector<std::string>{});
      EXPECT_TRUE(fs::exists(s.root_of(kAlice) / "conversations" / conversation_id / "conv.json"));
      EXPECT_EQ(files_holding(s.root_of(kAlice) / "conversations", kHerMark), std::vector<std::string>{})
          << "the refused run wrote nothing of its message";
      EXPECT_EQ(s.cloud_->gateway_requests().size(), gateway_before) << "no model call for it";
    }
  }
}

// The lease a firing of hers asks the cloud for goes under her key, from her folder's preferences; once she
// has left it is refused as her leaving, before anything goes to the cloud, never as an expired login and
// never under bob's key.
TEST_F(FiringsKeepTheirAccount, HerFiringsLeaseGoesUnderHerKeyOnlyAndIsRefusedAsHerLeavingOnceSheLeft) {
  const std::string item = item_id(0);
  const json preferences{{"mode", "automatic"},
                         {"selectedTypes", json::array({server::projects::lease_category("schedule")})}};
  struct Case {
    const char* what;
    const Leaving* leaving;  // none: she is still signed in
  };
  const Case cases[] = {{"she is still signed in", nullptr}, {kLeavings[0].what, &kLeavings[0]},
                        {kLeavings[1].what, &kLeavings[1]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoAccountServer s(root() / (std::string("l") + std::to_string(&c - cases)));
    ASSERT_TRUE(server::cloud_sync::save_cloud_sync_preferences(s.root_of(kAlice), preferences));
    s.cloud_->set_storage_preferences(preferences);
    const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
    auto her = core(*s.api_).user_storage->account_handle();
    ASSERT_TRUE(her);
    if (c.leaving) c.leaving->leave(s);
    // Bob's folder says the same, so a lease asked from his scope would go out under his key.
    ASSERT_TRUE(server::cloud_sync::save_cloud_sync_preferences(s.root_of(kBob), preferences));

    auto leases = std::make_shared<CloudExecutionLeases>(core(*s.api_).boot.auth, core(*s.api_).user_storage);
    const agenda::UtcTime planned = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto ask = [leases, item, planned, her]() -> async::Task<std::string> {
      auto answer = co_await leases->acquire("schedule", item, planned, her);
      if (!answer) co_return answer.error().full_text();
      const bool acquired = answer->kind == LeaseAcquisition::Acquired;
      if (answer->lease) co_await leases->release(std::move(*answer->lease));
      co_return acquired ? std::string("acquired") : std::string("no lease");
    };
    const std::string outcome = s.server_->run(ask());

    std::size_t asked = 0;
    for (const auto& request : s.cloud_->server().requests()) {
      if (request.body.find(item) == std::string::npos) continue;
      ++asked;
      EXPECT_TRUE(bearer_is_hers(request, her_keys)) << "her item's lease went out under another key";
    }
    if (!c.leaving) {
      EXPECT_EQ(outcome, "acquired");
      EXPECT_GT(asked, 0u);
    } else {
      EXPECT_EQ(outcome, server::projects::kLeaseAccountChangedText);
      EXPECT_EQ(outcome.find("登录已过期"), std::string::npos);
      EXPECT_EQ(asked, 0u) << "nothing of hers goes to the cloud once she left";
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
