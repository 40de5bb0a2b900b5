// A sign-in while another account is signed in first ends that account's session as its sign-out would:
// the minute's pass of alice's employees, in the middle of one of her many due employees' dispatch (its
// lease request held by the cloud), goes on with her account only. Bob's folder gets none of her
// conversations, prompts or duty texts, nothing of hers goes to the cloud under his key, and the fire times
// the switch cut off are not spent: they are put back and run at her next sign-in.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../two_account_server.h"
#include "agent_runtime/agent_runtime.h"
#include "common/async/channel.h"
#include "common/async/task.h"
#include "common/cancel_token.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/platform_id.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/runner.h"
#include "runtime/employee/store.h"
#include "runtime/session/auto_title.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/channels/telegram/telegram_download.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/employees/employee_run_task.h"
#include "web_api/employees/lease_hold.h"
#include "web_api/host_services.h"
#include "web_api/http/host_event_sender.h"
#include "web_api/runs/run_start.h"
#include "web_api/schedules/schedule_execution.h"

namespace tarvo::web_api::employee_test {
namespace {

namespace fs = std::filesystem;
namespace employee = runtime::employee;
using namespace std::chrono_literals;
using test::expect_marked_requests_hers;
using test::files_holding;
using test::folders_in;
using test::kAlice;
using test::kBob;

constexpr int kEmployees = 12;
constexpr int kHeldAt = 5;
constexpr const char* kHerMark = "甲的员工";

class SignInOverAnother : public tarvo::testing::FreshHomeTest {};

std::string employee_id(int n) { return "emp-alice-" + std::to_string(n); }

TEST_F(SignInOverAnother, HerEmployeesCronPassCutByHisSignInLeavesHimNothingAndHerFireTimesUnspent) {
  test::TwoAccountServer s(root());
  const fs::path employees_dir = s.user_root() / "employees";
  const std::chrono::system_clock::time_point due_at =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) - 2min;
  for (int n = 0; n < kEmployees; ++n) {
    employee::EmployeeRecord record;
    record.id = employee_id(n);
    record.name = std::string(kHerMark) + std::to_string(n);
    record.role = "写手";
    record.description = std::string(kHerMark) + "的职责：每天写日报 " + std::to_string(n);
    record.avatar = "a.png";
    record.cron = "* * * * *";
    record.timezone = "UTC";
    record.created_at = due_at - 1h;
    record.updated_at = due_at - 1h;
    record.next_run_at = employee::Instant(due_at);
    ASSERT_TRUE(employee::write_employee_record(employees_dir, record));
  }
  auto leases = std::make_shared<test::HeldLeases>(kHeldAt);
  host_services(*s.api_).execution_leases = leases;
  const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();

  employee::EmployeeScheduler scheduler(core(*s.api_).user_storage, make_employee_dispatcher(s.api_));
  auto one_pass = [&scheduler]() -> async::Task<int> {
    co_await scheduler.run_pass();
    co_return 0;
  };
  std::thread pass([&] { s.server_->run(one_pass()); });
  const bool reached = tarvo::test::wait_until([&] { return leases->reached.load(); }, 60s);
  if (reached) s.sign_in_bob();
  leases->let_go();
  pass.join();
  ASSERT_TRUE(reached) << "the pass never reached its dispatch number " << kHeldAt;

  // Nothing of hers in his folder, his list or under his key.
  const fs::path bob_root = s.root_of(kBob);
  ASSERT_TRUE(fs::is_directory(bob_root));
  EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
  EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
  expect_marked_requests_hers(s, her_keys, kHerMark);

  // Her employees: the ones dispatched before the switch ran as hers; every other claimed fire time was put
  // back as it was.
  const employee::EmployeeStore store(employees_dir, fs::path());
  int ran = 0;
  for (int n = 0; n < kEmployees; ++n) {
    SCOPED_TRACE(employee_id(n));
    auto record = employee::load_employee(store, employee_id(n));
    ASSERT_TRUE(record) << record.error().full_text();
    if (record->last_run_at) {
      ++ran;
      continue;
    }
    ASSERT_TRUE(record->next_run_at.has_value());
    EXPECT_EQ(record->next_run_at->at, due_at) << "a fire time the switch cut off is not spent";
  }
  EXPECT_EQ(ran, kHeldAt - 1);
  EXPECT_EQ(folders_in(s.root_of(kAlice) / "conversations"), static_cast<std::size_t>(kHeldAt - 1))
      << "each run that began is in her folder";
}

// Her employee's run was dispatched (its conversation made in her folder, its runtime built) and bob signs
// in over her before its turn is entered: the turn runs for her handle only, so it is refused as her
// leaving, her employee's inbox says so, and neither his folder nor the model gateway gets anything of it.
TEST_F(SignInOverAnother, HerEmployeesRunDispatchedBeforeHisSignInIsCutAsHerLeavingAndReachesNothingOfHis) {
  test::TwoAccountServer s(root());
  const fs::path employees_dir = s.user_root() / "employees";
  employee::EmployeeRecord record;
  record.id = employee_id(0);
  record.name = std::string(kHerMark) + "0";
  record.role = "写手";
  record.description = std::string(kHerMark) + "的职责";
  record.avatar = "a.png";
  record.created_at = std::chrono::system_clock::now();
  record.updated_at = record.created_at;
  ASSERT_TRUE(employee::write_employee_record(employees_dir, record));
  auto her = core(*s.api_).user_storage->account_handle();
  ASSERT_TRUE(her);
  const std::string conversation_id = s.new_conversation_of_signed_in();
  ASSERT_FALSE(conversation_id.empty());
  auto agent = std::make_shared<agent_runtime::AgentRuntime>();
  agent->conversation_id = conversation_id;
  auto registry = std::make_shared<ActiveEmployeeRuns>();
  auto guard = register_active_employee_run(
      registry, ActiveEmployeeRun{record.id, conversation_id, {}, EmployeeTriggerKind::OnDemand, her->owner()});
  ASSERT_TRUE(guard);
  const std::size_t gateway_before = s.cloud_->gateway_requests().size();

  s.sign_in_bob();
  web_api::EmployeeRunTask task{std::move(*guard), std::string(kHerMark) + "：写日报", {}, record.id, record.name,
                       conversation_id, employees_dir, LeaseHold(), agent, her->file_store(),
                       core(*s.api_).host_events, s.api_, nullptr, her};
  auto body = [task = std::move(task)]() mutable -> async::Task<int> {
    co_await run_employee_task(std::move(task));
    co_return 0;
  };
  s.server_->run(body());

  const std::string inbox = tarvo::testing::read_text_file(employees_dir / record.id / "inbox.jsonl");
  ASSERT_FALSE(inbox.empty()) << "no report in her employee's inbox";
  const auto entry = nlohmann::json::parse(inbox.substr(0, inbox.find('\n')));
  EXPECT_EQ(entry.value("kind", ""), "error");
  EXPECT_EQ(entry.value("summary", ""), kRunCutByAccountLeavingText) << "the true cause, nothing else";
  const fs::path bob_root = s.root_of(kBob);
  EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
  EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
  EXPECT_EQ(files_holding(bob_root, conversation_id), std::vector<std::string>{});
  EXPECT_EQ(s.cloud_->gateway_requests().size(), gateway_before) << "no model call for it";
}

// Her employee's cron run is under way, the model holding its answer open, when her account leaves: the
// run stops there, her employee's inbox and her conversation record the account-left cause, and bob's
// folder and his key get nothing of it.
TEST_F(SignInOverAnother, HerEmployeesRunInFlightWhenSheLeavesStopsAsHerLeavingAndReachesNothingOfHis) {
  for (const test::Leaving& leaving : test::kLeavings) {
    SCOPED_TRACE(leaving.what);
    test::TwoAccountServer s(root() / (std::string("e") + std::to_string(&leaving - test::kLeavings)));
    const fs::path employees_dir = s.user_root() / "employees";
    const std::chrono::system_clock::time_point due_at =
        std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) - 2min;
    employee::EmployeeRecord record;
    record.id = employee_id(0);
    record.name = std::string(kHerMark) + "0";
    record.role = "写手";
    record.description = std::string(kHerMark) + "的职责：每天写日报";
    record.avatar = "a.png";
    record.cron = "* * * * *";
    record.timezone = "UTC";
    record.created_at = due_at - 1h;
    record.updated_at = due_at - 1h;
    record.next_run_at = employee::Instant(due_at);
    ASSERT_TRUE(employee::write_employee_record(employees_dir, record));
    host_services(*s.api_).execution_leases = std::make_shared<test::ScriptedLeases>(LeaseAcquisition::NotRequired);
    const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
    s.hold_next_answer();

    employee::EmployeeScheduler scheduler(core(*s.api_).user_storage, make_employee_dispatcher(s.api_));
    auto one_pass = [&scheduler]() -> async::Task<int> {
      co_await scheduler.run_pass();
      co_return 0;
    };
    s.server_->run(one_pass());
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !s.cloud_->gateway_requests().empty(); }, 60s))
        << "her employee's run never asked the model";
    leaving.leave(s);

    // The run's end writes her employee's inbox: it comes as she leaves, not at the server's stop.
    const fs::path inbox_file = employees_dir / record.id / "inbox.jsonl";
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !tarvo::testing::read_text_file(inbox_file).empty(); }, 60s))
        << "her employee's run went on after she left";
    const std::string inbox = tarvo::testing::read_text_file(inbox_file);
    const auto entry = nlohmann::json::parse(inbox.substr(0, inbox.find('\n')));
    EXPECT_EQ(entry.value("kind", ""), "error");
    EXPECT_EQ(entry.value("summary", ""), kRunCutByAccountLeavingText) << "the true cause, nothing else";
    const std::string conversation_id = entry.value("conversationId", "");
    ASSERT_FALSE(conversation_id.empty()) << entry.dump();
    const fs::path dir = s.root_of(kAlice) / "conversations" / conversation_id;
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return !files_holding(dir, kRunCutByAccountLeavingText).empty(); }, 60s))
        << "her conversation never said why the run stopped";
    EXPECT_EQ(files_holding(dir, "登录已过期"), std::vector<std::string>{});

    const fs::path bob_root = s.root_of(kBob);
    EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
    EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
    EXPECT_EQ(files_holding(bob_root, conversation_id), std::vector<std::string>{});
    expect_marked_requests_hers(s, her_keys, kHerMark);
  }
}

// Her manual compaction is summarising (the model holds its answer) when her account leaves: the compaction
// is cut there and answers that cause, her conversation keeps no boundary of it, and bob's folder gets
// nothing of it, also once the model's answer comes after all.
TEST_F(SignInOverAnother, HerCompactionInFlightWhenSheLeavesIsCutAsHerLeavingAndWritesNothingOfHis) {
  for (const test::Leaving& leaving : test::kLeavings) {
    SCOPED_TRACE(leaving.what);
    test::TwoAccountServer s(root() / (std::string("c") + std::to_string(&leaving - test::kLeavings)));
    auto her = core(*s.api_).user_storage->account_handle();
    ASSERT_TRUE(her);
    const std::string conv = "c0ffee00-0000-4000-8000-00000000a11c";
    ASSERT_TRUE(her->file_store()->ensure_conversation(conv, std::string(kHerMark) + "的周报"));
    for (int i = 0; i < 6; ++i)
      for (const char* role : {"user", "assistant"}) {
        storage::file_store::StoredMessage m;
        m.id = conv + "-" + role + "-" + std::to_string(i);
        m.conversation_id = conv;
        m.role = role;
        m.content = nlohmann::json{{"text", std::string(kHerMark) + role + std::to_string(i) + std::string(400, 'x')}};
        m.created_at = "2026-01-01T00:00:0" + std::to_string(i) + "+00:00";
        m.schema_version = 2;
        ASSERT_TRUE(her->file_store()->append_message(m));
      }
    tarvo::test::GatewayScript held;
    held.body = nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", "甲的摘要"}}})},
                               {"stop_reason", "end_turn"}}
                    .dump();
    held.gate_before = 0;
    s.cloud_->queue_gateway_script(std::move(held));
    const std::size_t gateway_before = s.cloud_->gateway_requests().size();

    net::HttpResponse answer;
    std::thread compaction([&] {
      answer = s.send(std::string(kAlice), net::HttpMethod::post, "/api/v1/conversations/" + conv + "/compact",
                      nlohmann::json::object());
    });
    const bool summarising =
        tarvo::test::wait_until([&] { return s.cloud_->gateway_requests().size() > gateway_before; }, 60s);
    if (summarising) leaving.leave(s);
    s.cloud_->release_gateway_gate();
    compaction.join();
    ASSERT_TRUE(summarising) << "her compaction never asked the model";

    EXPECT_EQ(answer.head.status, 422) << answer.body;
    EXPECT_NE(answer.body.find(kRunCutByAccountLeavingText), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("登录已过期"), std::string::npos) << answer.body;
    EXPECT_FALSE(fs::exists(s.root_of(kAlice) / "conversations" / conv / "compact_boundaries.jsonl"))
        << "a compaction cut by her leaving stores no boundary";
    const fs::path bob_root = s.root_of(kBob);
    EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
    EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
    EXPECT_EQ(files_holding(bob_root, conv), std::vector<std::string>{});
  }
}

// A Telegram message for her arrives and its turn is saying "typing" (the Bot API holds that call) when her
// account leaves: the turn, her account's from the message's arrival, builds nothing for bob, runs nothing
// under his key and writes nothing in his folder; her conversation and her chat say it stopped because she
// left.
TEST_F(SignInOverAnother, HerTelegramTurnWhenSheLeavesStopsAsHerLeavingAndWritesNothingOfHis) {
  namespace tg = connector::im::telegram;
  for (const test::Leaving& leaving : test::kLeavings) {
    SCOPED_TRACE(leaving.what);
    test::TwoAccountServer s(root() / (std::string("t") + std::to_string(&leaving - test::kLeavings)));
    const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();
    tarvo::test::TelegramBotFixture bot;
    auto api = tg::build_telegram_api_client(bot.token(), bot.base_url());
    ASSERT_TRUE(api) << api.error().full_text();
    auto context = im_channels_context(*s.api_);
    ASSERT_TRUE(context);
    tg::TelegramConnectorParts parts;
    parts.bot_id = "42";
    parts.api = *api;
    parts.channels_root = context->channels_dir;
    parts.reporter = [](connector::im::shared::ChannelState, std::optional<std::string>) {};
    auto connector = std::make_shared<tg::TelegramConnector>(std::move(parts));
    bot.hold_next("sendChatAction");

    auto [tx, rx] = async::make_channel<tg::TelegramInboundMessage>(4);
    tg::TelegramInboundMessage m;
    m.chat_id = "7";
    m.external_conversation_key = "7";
    m.sender_id = "7";
    m.sender_name = "Ann";
    m.body = std::string(kHerMark) + "的消息：写日报";
    m.message_id = "500";
    m.platform_message_id = "500";
    ASSERT_TRUE(tx.try_send(std::move(m)));
    { auto drop = std::move(tx); }
    auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
    TelegramInboundInputs in{
        connector::im::shared::im_sessions_path(context->channels_dir, tg::kTelegramPlatform),
        "tg-42",
        std::move(rx),
        CancelToken(),
        connector,
        std::move(events_tx),
        TelegramDownloadContext{s.user_root() / "tmp" / "telegram_downloads", *api},
        s.api_};
    (void)s.server_->run([](TelegramInboundInputs i) -> async::Task<bool> {
      co_await run_telegram_inbound_loop(std::move(i));
      co_return true;
    }(std::move(in)));
    const bool typing = bot.wait_held(1, 60s);
    if (typing) leaving.leave(s);
    bot.release();
    ASSERT_TRUE(typing) << "her turn never said typing";

    const fs::path her_conversations = s.root_of(kAlice) / "conversations";
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return !files_holding(her_conversations, kRunCutByAccountLeavingText).empty(); }, 60s))
        << "her conversation never said why the turn stopped";
    EXPECT_EQ(folders_in(her_conversations), 1u);
    EXPECT_EQ(files_holding(her_conversations, "登录已过期"), std::vector<std::string>{});
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] {
          for (const auto& text : bot.chat_texts(7))
            if (text.find(kImTurnFailedNotice) != std::string::npos) return true;
          return false;
        },
        60s))
        << "her chat was never told";
    auto sessions = telegram_turn_sessions(*s.api_);
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      return s.server_->run([](std::shared_ptr<TelegramTurnSessions> b) -> async::Task<bool> {
        auto guard = co_await b->lock.lock();
        co_return b->sessions.empty();
      }(sessions));
    })) << "her turn never let go";

    const fs::path bob_root = s.root_of(kBob);
    EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
    EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
    expect_marked_requests_hers(s, her_keys, kHerMark);
  }
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
