/*
 * Runs one model step, run_llm_step, against a scripted gateway on loopback and checks what it
 * leaves behind: the returned variant, the events on the bus, the metrics lines and the request
 * bodies sent. A test queues its scripts first, in the order in which the step's requests will use
 * them, then starts the step on the runtime's thread and waits for its future on the test thread.
 * Time is virtual: the step's waits either end at once and are recorded, or stay pending until the
 * test moves a manual clock. The later tests cover restarts after silence or gateway errors, the
 * non-streamed fallback, cancelling, and tool calls with unusable names or arguments.
 */
#include "server/turn_host/llm_step.h"

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "llm/gateway.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/model_error.h"
#include "server/turn_host/tool_call_filter.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/instant_clock.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using runtime::events::StreamResetReason;
using test::GatewayEvent;
using test::GatewayScript;
namespace event = runtime::events::event;
using Kind = llm::AgentRunError::Kind;

using runtime::testing::EventRecorder;
using tarvo::testing::InstantClock;

// An event is its name plus its data already dumped to a string, so a test can also write such a
// pair by hand to send data these helpers do not build, for example a notice whose data is a bare
// JSON string.
GatewayEvent text(const std::string& delta) { return {"content.delta", json{{"delta", delta}}.dump()}; }
GatewayEvent thinking(const std::string& delta) { return {"thinking.delta", json{{"delta", delta}}.dump()}; }
// Nothing is trimmed or checked here. The id, name and arguments go out as given, which is how
// tests send " c1 " as an id or an array as arguments.
GatewayEvent tool_call(const std::string& id, const std::string& name, json arguments) {
  return {"tool_call.completed",
          json{{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments}}}}.dump()};
}
// Each completion also reports cache_read 2, so completed("max_tokens", 7, 5) must come back as
// StepUsage{7, 5, 0, 2}.
GatewayEvent completed(const std::string& stop, int in = 12, int out = 3) {
  return {"response.completed",
          json{{"stop_reason", stop}, {"usage", {{"input", in}, {"output", out}, {"cache_read", 2}}}}.dump()};
}
GatewayScript stream_of(std::vector<GatewayEvent> events) {
  GatewayScript s;
  s.events = std::move(events);
  return s;
}
// An answer that sends no event and then stays open. The step sees pure silence, and such an
// attempt ends only when the step's own silence limit runs out on its clock.
GatewayScript stall() {
  GatewayScript s;
  s.stall_after_events = true;
  return s;
}
// An HTTP answer with the given code and body in place of a stream of events, used for failures
// that come before any delta.
GatewayScript status(int code, std::string body) {
  GatewayScript s;
  s.status = code;
  s.body = std::move(body);
  return s;
}

// A model step against the cloud fixture on loopback, through the real gateway client, with a real data
// home for the diagnostics file.
class StepTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // The first registration of the process wins; this test reads what it adds to that file.
    storage::register_data_home_dir(tarvo_home());
    // The path is built from the registered home, not from this test's tarvo_home(), because in a
    // later test of the same process the two differ and the lines go to the registered one.
    metrics_path_ = storage::registered_data_home_dir() / "logs" / "metrics.jsonl";
    std::error_code ec;
    // The file may not exist yet. The error_code overload then reports that without throwing but
    // returns the largest uintmax_t, so the offset is put back to 0 to read from the start.
    metrics_offset_ = std::filesystem::file_size(metrics_path_, ec);
    if (ec) metrics_offset_ = 0;
    auto gateway = std::make_shared<llm::LlmGateway>();
    // The gateway gets a clock of its own, apart from the step's. Its back-off sleeps are recorded
    // in gateway_clock_ and never count among the sleepers that drive() waits for on manual_.
    gateway->clock = &gateway_clock_;
    host_ = std::make_shared<turn_host::ChatRuntime>();
    host_->gateway = gateway;
    host_->clock = &manual_;
    // Subscribed before the runtime starts, so the recorder is in place for the first event a step
    // publishes.
    runtime::events::subscribe_runtime_events(bus_, log_);
    rt_.start();
  }
  void TearDown() override { rt_.stop(); }

  // The baseline that expectations elsewhere rely on: the message shows up as "user:hi", conv-1
  // and run-1 reappear in the metrics and in the cancel call, and 90 is the silence limit seen in
  // the lists of sleeps. Tests change single fields before starting.
  turn_host::LlmStepRequest request() {
    turn_host::LlmStepRequest r;
    r.messages = {json{{"role", "user"}, {"content", "hi"}}};
    r.model_settings.primary_model = "deepseek-v3";
    r.model_settings.primary_api_key = "sk-setting";
    r.conversation_id = "conv-1";
    r.run_id = "run-1";
    r.chunk_timeout_secs = 90;
    return r;
  }

  // Returns at once while the step runs on the runtime's thread, which leaves the test thread free
  // to move the clock or open a gate. If the step throws, the exception comes out of the future's
  // get().
  std::future<turn_host::LlmStepResult> start(turn_host::LlmStepRequest r) {
    return boost::asio::co_spawn(rt_.executor(), turn_host::run_llm_step(host_, std::move(r), bus_, cancel_),
                                 boost::asio::use_future);
  }
  turn_host::LlmStepResult finish(std::future<turn_host::LlmStepResult>& f) {
    // These 30 seconds are real time, not the virtual clock. ADD_FAILURE is used because a fatal
    // assertion cannot stand in a function that returns a value. After it the server is stopped,
    // since get() below would otherwise block for as long as the step hangs.
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the step did not end";
      cloud_.server().stop();  // frees a stuck step before the runtime stops
    }
    return f.get();
  }
  turn_host::LlmStepResult run(turn_host::LlmStepRequest r) {
    auto f = start(std::move(r));
    return finish(f);
  }
  turn_host::LlmStepResult run_instant(turn_host::LlmStepRequest r) {
    // The clock must be swapped before the step starts. With it each wait ends at once and its
    // length is kept, so minutes of silences and pauses run through without delay and can be
    // compared as one list.
    host_->clock = &instant_;
    return run(std::move(r));
  }

  // Moves the virtual clock past `count` waits of the step (each the only sleeper at its time), in order.
  std::vector<long> drive(int count) {
    // Collects the length in seconds of each wait passed. The list is shorter than `count` if an
    // expected wait does not come, so comparing it also shows where the step stopped.
    std::vector<long> seen;
    for (int i = 0; i < count; ++i) {
      // Waiting for the sleeper comes first: if the clock moved before the step had begun its
      // wait, the deadline would be set from the later time and the advance would not end it.
      if (!test::wait_until([&] { return manual_.sleepers() == 1; })) {
        ADD_FAILURE() << "the step did not reach wait " << i;
        break;
      }
      // The cast cuts to whole seconds and the clock moves by that same amount, so this suits
      // waits that are a whole number of seconds, as the step's pauses and limits in these tests
      // are.
      const auto d =
          std::chrono::duration_cast<std::chrono::seconds>(*manual_.next_deadline() - manual_.now());
      seen.push_back(d.count());
      manual_.advance(d);
    }
    return seen;
  }

  std::vector<json> metrics(const std::string& event_name) {
    std::vector<json> out;
    std::ifstream in(metrics_path_);
    // Skips what earlier tests of the process wrote. The file is opened afresh on each call, so a
    // later call sees newer lines; if there is no file, the reads fail and the result is empty.
    // Lines that do not parse are passed over.
    in.seekg(static_cast<std::streamoff>(metrics_offset_));
    for (std::string line; std::getline(in, line);) {
      auto v = parse_json(line);
      if (v && v->value("event", "") == event_name) out.push_back(*v);
    }
    return out;
  }
  std::vector<StreamResetReason> resets() {
    // Reasons in the order they were published, over the whole test. The recorder is not cleared
    // between the cases of a table, so such tests compare with a count taken before.
    std::vector<StreamResetReason> out;
    for (const auto& r : log_->all<event::StreamRetryReset>()) out.push_back(r.reason);
    return out;
  }
  // The texts of a request body's messages, as "role:text".
  static std::vector<std::string> message_texts(const json& body) {
    // The text parts of one message are joined without a separator, and parts without text add
    // nothing. Tests look at back() to see which message went out last.
    std::vector<std::string> out;
    for (const auto& m : body["context"]["messages"]) {
      std::string t;
      for (const auto& part : m["content"])
        if (part.contains("text")) t += part["text"].get<std::string>();
      out.push_back(m["role"].get<std::string>() + ":" + t);
    }
    return out;
  }

  std::filesystem::path metrics_path_;
  std::uintmax_t metrics_offset_ = 0;
  test::CloudFixture cloud_;
  // Built from cloud_.base_url(), so it has to stay declared after cloud_.
  test::ScopedCloudEnv env_{cloud_.base_url()};
  InstantClock gateway_clock_;
  // The step's clock only after run_instant() has put it in place; until then the step sleeps on
  // manual_.
  InstantClock instant_;
  async::ManualClock manual_;  // never advanced unless a test drives it: no timer fires by itself
  std::shared_ptr<turn_host::ChatRuntime> host_;
  runtime::events::EventBus bus_ = runtime::events::new_event_bus();
  std::shared_ptr<EventRecorder> log_ = std::make_shared<EventRecorder>();
  runtime::cancellation::CancellationHandle cancel_ = runtime::cancellation::new_cancellation_handle();
  // Declared last and so destroyed first, while the clocks, the host and the bus that a running
  // step uses still exist.
  async::Runtime rt_{test::checked_runtime_options()};
};

using LlmStep = StepTest;
using StreamRetry = StepTest;
using InvalidToolCall = StepTest;

// Seven stream events become four on the bus. The markers are cut out of the first text, leaving
// "AB", and the second text holds nothing but markers, so no delta is published for it. The
// thinking block and the completion appear only in the result.
TEST_F(LlmStep, StreamsCleanTextThinkingAndNoticesInOrder) {
  cloud_.queue_gateway_script(stream_of({
      text("A<\uFF5Cend\u2581of\u2581thinking\uFF5C>B"),
      text("<|begin\u2581of\u2581thinking|><|end\u2581of\u2581thinking|>"),
      thinking("hmm"),
      {"thinking.block", R"({"block":{"type":"thinking","thinking":"t"}})"},
      {"response.notice", R"({"level":"warn","message":"switched","code":"route","from_route":{"a":1}})"},
      {"response.notice", R"("plain")"},
      completed("max_tokens", 7, 5),
  }));
  const auto result = run(request());
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stop_reason, "max_tokens");
  EXPECT_EQ(done->content, "AB");
  EXPECT_EQ(done->usage, (turn_host::StepUsage{7, 5, 0, 2}));
  ASSERT_EQ(done->thinking_blocks.size(), 1u);

  const auto events = log_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::TextDelta>(events[0].event).delta, "AB");
  EXPECT_EQ(std::get<event::ThinkingDelta>(events[1].event).delta, "hmm");
  const auto& notice = std::get<event::StreamNotice>(events[2].event);
  EXPECT_EQ(notice.level, "warn");
  EXPECT_EQ(notice.message, "switched");
  EXPECT_EQ(notice.code, "route");
  EXPECT_EQ(notice.from_route, json({{"a", 1}}));
  EXPECT_EQ(notice.to_route, std::nullopt);
  // The data of the second notice was a bare string, not an object. It is still published, with
  // level "info", an empty message and the optional fields unset.
  EXPECT_EQ(std::get<event::StreamNotice>(events[3].event),
            (event::StreamNotice{"info", "", std::nullopt, std::nullopt, std::nullopt}));
}

// How an attempt's outcome follows from its tool calls and stop reason together. Calls win over
// the stop reason: two calls with end_turn give ToolUse. Without a call the step is
// ContentComplete and keeps the reason as sent, even tool_use, with warnings for the mismatch.
TEST_F(LlmStep, EndOfAttemptDecisions) {
  struct Case {
    const char* name;
    std::vector<GatewayEvent> events;
    const char* stop;  // nullptr: ToolUse expected
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"tool calls with end_turn normalise to tool use",
       {tool_call(" c1 ", "Read", json::object()), tool_call("c2", "Write", {{"p", 1}}),
        completed("end_turn")},
       nullptr,
       {}},
      {"ghost call", {completed("tool_use")}, "tool_use", {"Ghost call", "Unexpected stop_reason=ToolUse"}},
      {"max tokens without warning", {text("x"), completed("max_tokens")}, "max_tokens", {}},
      {"stop sequence warns",
       {text("x"), completed("stop_sequence")},
       "stop_sequence",
       {"Unexpected stop_reason=StopSequence"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the warnings counted below belong to that case alone.
    tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
    cloud_.queue_gateway_script(stream_of(c.events));
    const auto result = run(request());
    if (!c.stop) {
      const auto* use = result.get_if<turn_host::LlmStepResult::ToolUse>();
      ASSERT_TRUE(use);
      ASSERT_EQ(use->tool_calls.size(), 2u);
      // The id was sent as " c1 ", so this also shows that surrounding blanks are trimmed.
      EXPECT_EQ(use->tool_calls[0].id, "c1");
      EXPECT_EQ(use->tool_calls[0].name, "Read");
      EXPECT_EQ(use->tool_calls[1].input, json({{"p", 1}}));
      EXPECT_EQ(log.messages_with("raw_stop_reason=EndTurn tool_calls=2").size(), 1u);
    } else {
      const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->stop_reason, c.stop);
    }
    // All warnings are counted first, then each expected text is looked for once. The count
    // catches a warning the table does not list, which the text search alone would let through.
    std::size_t warns = 0;
    for (const auto& r : log.records()) warns += r.level == logging::Level::warn;
    EXPECT_EQ(warns, c.warnings.size());
    for (const auto& w : c.warnings) EXPECT_EQ(log.messages_with(w).size(), 1u) << w;
  }
}

// One request carrying input of several kinds, checked in the body that reaches the gateway: a
// message that cannot be read, system blocks with a blank one among them, and tool definitions
// that force_no_tools must keep out.
TEST_F(LlmStep, PreparesTheRequest) {
  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  cloud_.queue_gateway_script(stream_of({text("ok"), completed("end_turn")}));
  auto r = request();
  // A bare string inside the content array does not deserialize, so this message is dropped and
  // logged with its role and field names. The step goes on with the rest, which is why "user:hi"
  // is the last message sent.
  r.messages.push_back(json{{"role", "user"}, {"content", json::array({"x"})}, {"zeta", 1}});
  r.system_message = json{{"role", "system"},
                          {"content", json::array({json{{"text", "S1"}}, json{{"text", "  "}},
                                                   json{{"text", "S2"}, {"cache_control", nullptr}}})}};
  r.system_prompt = "FALLBACK PROMPT";
  r.tool_definitions = {json{{"name", "Read"}, {"description", "d"}, {"parameters", json::object()}},
                        json{{"name", "broken"}}};
  r.force_no_tools = true;
  const auto result = run(std::move(r));
  ASSERT_TRUE(result.get_if<turn_host::LlmStepResult::ContentComplete>());

  EXPECT_EQ(log.messages_with("DROPPED 1 messages during deserialization").size(), 1u);
  const auto warn = log.messages_with("Failed to deserialize message for conv=conv-1");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("role=user content_chars=0 fields=[content,role,zeta]"), std::string::npos)
      << warn[0];

  const auto bodies = cloud_.gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json& body = bodies[0];
  EXPECT_FALSE(body.contains("tools")) << body.dump();
  const std::string text = body.dump();
  // The system message has text of its own, so the prompt must not be used as well.
  EXPECT_EQ(text.find("FALLBACK PROMPT"), std::string::npos);
  EXPECT_NE(text.find("S1"), std::string::npos) << text;
  EXPECT_NE(text.find("S2"), std::string::npos) << text;
  EXPECT_EQ(message_texts(body).back(), "user:hi");
}

// The prompt stands in only when the system message yields neither text nor blocks. The leading
// user text goes out in all three cases.
TEST_F(LlmStep, SystemTextFallsBackToThePrompt) {
  struct Case {
    const char* name;
    json system_message;
    bool prompt_used;
  };
  const Case cases[] = {
      {"blank system content", json{{"role", "system"}, {"content", "   "}}, true},
      // Its blocks still go out, and the gateway sends blocks in place of the system text.
      {"user role gives blocks only",
       json{{"role", "user"}, {"content", json::array({json{{"text", "ROLE USER"}}})}}, false},
      {"system text", json{{"role", "system"}, {"content", "OWN TEXT"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.queue_gateway_script(stream_of({text("ok"), completed("end_turn")}));
    auto r = request();
    r.system_message = c.system_message;
    r.system_prompt = "FALLBACK PROMPT";
    r.leading_user_text = "LEADING";
    ASSERT_TRUE(run(std::move(r)).get_if<turn_host::LlmStepResult::ContentComplete>());
    // Bodies pile up over the cases, so the last one belongs to the step just run.
    const std::string body = cloud_.gateway_bodies().back().dump();
    EXPECT_EQ(body.find("FALLBACK PROMPT") != std::string::npos, c.prompt_used) << body;
    EXPECT_NE(body.find("LEADING"), std::string::npos);
  }
}

TEST_F(LlmStep, CancelledRunEndsBeforeReadingTheStream) {
  cloud_.queue_gateway_script(stream_of({text("never"), completed("end_turn")}));
  // Cancelled before the step starts, so the text waiting in the script must reach neither the
  // result nor the bus.
  runtime::cancellation::cancel_handle_with_reason(cancel_, runtime::cancellation::CancellationReason::UserCancelled);
  const auto result = run(request());
  const auto* cancelled = result.get_if<turn_host::LlmStepResult::Cancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->partial_content, "");
  EXPECT_TRUE(log_->events().empty());
}

TEST_F(LlmStep, ThinkingOnlyForTenMinutesEndsTheStep) {
  GatewayScript script = stream_of({thinking("a"), thinking("b"), text("never")});
  // Lets one event through and holds the second until the gate opens, so the clock can be moved
  // between the two thoughts.
  script.gate_before = 1;
  cloud_.queue_gateway_script(script);
  auto r = request();
  // Raised far above the ten minutes. With the usual 90 the 600-second jump below would count as
  // silence and restart the stream, and the thinking limit would not be the one that ends the
  // step.
  r.chunk_timeout_secs = 3600;
  auto f = start(std::move(r));
  // The first thought must have arrived before the clock moves, or the 600 seconds would pass
  // before there is any thinking to measure.
  ASSERT_TRUE(test::wait_until([&] { return log_->all<event::ThinkingDelta>().size() == 1; }));
  manual_.advance(600s);
  cloud_.release_gateway_gate();
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stop_reason, "thinking_timeout");
  EXPECT_EQ(done->content, "");
  // No completion event was read, so there are no token counts to report and the usage stays at
  // zero.
  EXPECT_EQ(done->usage, turn_host::StepUsage{});
  const auto d = metrics("streaming.thinking_only_timeout");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["payload"], json({{"timeout_secs", 600}}));
  EXPECT_EQ(d[0]["ok"], false);
}

// Failures that end the step at once with a kind of their own. Some are shown to the page as a
// StreamError and some only returned, as the prompt that is too long, which publishes nothing.
TEST_F(LlmStep, ClassifiedFailures) {
  struct Case {
    const char* name;
    GatewayScript script;
    Kind kind;
    std::optional<std::string> shown;  // the StreamError text; none: no event
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"expired login", status(400, R"({"error":{"code":"auth_expired","message":"x"}})"), Kind::LoginExpired,
       std::string("登录已过期，请重新登录"), std::string("auth_expired")},
      {"prompt too long", status(413, R"({"detail":"prompt is too long"})"), Kind::PromptTooLong,
       std::nullopt, std::nullopt},
      {"balance", status(402, R"({"error":{"code":"insufficient_balance","retryable":false}})"),
       Kind::LlmWithDetail, std::string("API 额度不足，请检查账户余额。"),
       std::string("insufficient_balance")},
      {"stream ends without completion", stream_of({text("partial")}), Kind::Llm, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps the events of earlier cases, so each case checks how many were added.
    auto before = log_->all<event::StreamError>().size();
    cloud_.queue_gateway_script(c.script);
    const auto result = run(request());
    const auto* failed = result.get_if<turn_host::LlmStepResult::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.kind, c.kind);
    const auto errors = log_->all<event::StreamError>();
    // This kind does publish an error although the table gives no text for it. Only the start of
    // the text is checked; rfind with position 0 is a starts-with test.
    if (c.kind == Kind::Llm) {
      ASSERT_EQ(errors.size(), before + 1);
      EXPECT_EQ(errors.back().error.rfind("服务异常：", 0), 0u) << errors.back().error;
      continue;
    }
    ASSERT_EQ(errors.size(), before + (c.shown ? 1 : 0));
    if (!c.shown) continue;
    EXPECT_EQ(errors.back().error, *c.shown);
    EXPECT_EQ(errors.back().code, c.code);
    ASSERT_TRUE(errors.back().raw_error);
    EXPECT_NE(errors.back().raw_error->find("stream error ("), std::string::npos);
  }
  // None of the cases was restarted: a reset event would mean that a failure had been taken for a
  // retryable one.
  EXPECT_TRUE(resets().empty());
}

TEST_F(StreamRetry, ElevenStallsThenTheFallbackTimesOut) {
  // The first attempt and ten retries, all silent. A twelfth request, the non-streamed one,
  // follows.
  for (int i = 0; i < 11; ++i) cloud_.queue_gateway_script(stall());
  GatewayScript late;  // the non-streamed answer would come only after the limit
  late.body = test::CloudFixture::default_json_answer();
  late.gate_before = 0;
  cloud_.queue_gateway_script(late);
  const auto result = run_instant(request());
  const auto* failed = result.get_if<turn_host::LlmStepResult::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind, Kind::MaxRetriesExceeded);

  // Each silent attempt sleeps 90 and then pauses. The pause doubles from 2 up to 32 and is held
  // at 60 where doubling would give 64. Ten such pairs and the last two waits make 22 entries.
  std::vector<long> expected;
  for (long p : {2, 4, 8, 16, 32, 60, 60, 60, 60, 60}) expected.insert(expected.end(), {90, p});
  expected.insert(expected.end(), {90, 60});  // the eleventh silence, then the fallback's limit
  EXPECT_EQ(instant_.sleep_seconds(), expected);

  // Ten restarts are told as network trouble. The eleventh silence has no retry left and is told
  // as the move to the non-streamed request.
  std::vector<StreamResetReason> want(10, StreamResetReason::NetworkFlap);
  want.push_back(StreamResetReason::FallbackToNonStream);
  EXPECT_EQ(resets(), want);
  const auto errors = log_->all<event::StreamError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (event::StreamError{"响应超时（90秒无数据）。请检查网络连接后重试。",
                                           std::string("chunk_timeout")}));
  // The error comes after the last reset, so the page ends on the failure and not on a notice of
  // another try.
  EXPECT_TRUE(std::holds_alternative<event::StreamError>(log_->events().back().event));

  const auto attempts = metrics("streaming.retry.attempt");
  ASSERT_EQ(attempts.size(), 10u);
  EXPECT_EQ(attempts[9]["payload"],
            json({{"attempt", 10}, {"max", 10}, {"cause", "chunk_timeout"}, {"chunk_timeout_secs", 90}}));
  EXPECT_EQ(attempts[0]["conversationId"], "conv-1");
  EXPECT_EQ(attempts[0]["runId"], "run-1");
  EXPECT_EQ(metrics("streaming.retry.exhausted").at(0)["payload"],
            json({{"cause", "chunk_timeout"}, {"retries_consumed", 10}, {"chunk_timeout_secs", 90}}));
  EXPECT_EQ(metrics("streaming.fallback.started").at(0)["payload"],
            json({{"cause", "chunk_timeout_exhausted"}, {"timeout_ms", 60000}}));
  const auto failed_fallback = metrics("streaming.fallback.failed");
  ASSERT_EQ(failed_fallback.size(), 1u);
  EXPECT_EQ(failed_fallback[0]["payload"], json({{"cause", "timeout"}, {"timeout_secs", 60}}));
  EXPECT_EQ(failed_fallback[0]["error"], "fallback timeout");
  // Measured on the step's clock: hardly any real time passes here, yet the full 60 seconds are
  // reported.
  EXPECT_EQ(failed_fallback[0]["durationMs"], 60000);
}

TEST_F(StreamRetry, GatewayFailuresShareTheCounterWithSilences) {
  const std::string busy = R"({"error":{"code":"rate_limited","retryable":true}})";
  // Status 400 with a retryable error is not taken up by the gateway's own back-off, unlike a 503.
  // Each of the three fails one attempt of the step and uses one of its ten retries.
  for (int i = 0; i < 3; ++i) cloud_.queue_gateway_script(status(400, busy));
  // Eight silences after three errors again make eleven failed attempts: seven of them are
  // followed by a restart and the last by the fallback.
  for (int i = 0; i < 8; ++i) cloud_.queue_gateway_script(stall());
  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  const auto result = run_instant(request());
  ASSERT_TRUE(result.get_if<turn_host::LlmStepResult::Failed>());

  std::vector<StreamResetReason> want(3, StreamResetReason::RateLimited);
  want.insert(want.end(), 7, StreamResetReason::NetworkFlap);
  want.push_back(StreamResetReason::FallbackToNonStream);
  EXPECT_EQ(resets(), want);
  // The gateway errors come at once, so only their pauses 2, 4 and 8 appear. The first silence
  // then pauses 16 and not 2, which shows that the pause follows the shared count. The closing 90
  // and 60 are the last silence and the fallback's limit.
  const std::vector<long> expected = {2,  4,  8,  90, 16, 90, 32, 90, 60, 90,
                                      60, 90, 60, 90, 60, 90, 60, 90, 60};
  EXPECT_EQ(instant_.sleep_seconds(), expected);
  EXPECT_EQ(log.messages_with("Retrying after").size(), 7u);  // not for the gateway failures
  EXPECT_EQ(log.messages_with("Gateway error retryable (attempt 3/10)").size(), 1u);
  const auto attempts = metrics("streaming.retry.attempt");
  ASSERT_EQ(attempts.size(), 10u);
  EXPECT_EQ(attempts[2]["payload"]["cause"], "gateway_error");
  EXPECT_EQ(attempts[3]["payload"]["cause"], "chunk_timeout");
}

TEST_F(StreamRetry, GatewayBackOffRetriesAreToldWithTheStepsOwn) {
  // Four 503s: the gateway's back-off retries the first three itself, the fourth fails the attempt and the
  // step starts again after its pause; the page hears of each of the four, numbered in order, before the
  // answer.
  const std::string busy = R"({"error":{"code":"upstream_unavailable","retryable":true}})";
  for (int i = 0; i < 4; ++i) cloud_.queue_gateway_script(status(503, busy));
  cloud_.queue_gateway_script(stream_of({text("at last"), completed("end_turn")}));
  auto f = start(request());
  EXPECT_EQ(drive(1), std::vector<long>{2});  // the step's own pause, after the gateway's three
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "at last");
  std::vector<std::uint32_t> attempts;
  for (const auto& r : log_->all<event::StreamRetryReset>()) {
    attempts.push_back(r.attempt);
    EXPECT_EQ(r.reason, StreamResetReason::UpstreamBusy);
  }
  // One numbering for both layers: 1 to 3 come from the gateway's back-off and 4 from the step's
  // restart.
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The back-off slept on the gateway's clock. The step's own pause was still 2, so the three
  // inner retries did not lengthen it.
  EXPECT_EQ(gateway_clock_.sleep_seconds(), (std::vector<long>{1, 2, 4}));
  ASSERT_EQ(metrics("streaming.retry.attempt").size(), 1u);  // the step's own restart only
}

TEST_F(StreamRetry, RetryableStreamErrorPausesAndStartsAgain) {
  cloud_.queue_gateway_script(stream_of({text("lost"), {"response.error", R"({"message":"upstream 503"})"}}));
  cloud_.queue_gateway_script(stream_of({text("kept"), completed("end_turn")}));
  auto f = start(request());
  // The pause is the only sleeper once the first attempt is over.
  ASSERT_TRUE(test::wait_until([&] {
    // Counting sleepers is not enough: while the first attempt is still open, its 90-second
    // silence limit may be the single sleeper. Asking for a deadline exactly 2 seconds away picks
    // out the pause.
    auto next = manual_.next_deadline();
    return manual_.sleepers() == 1 && next && *next - manual_.now() == 2s;
  }));
  manual_.advance(2s);
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  // The result holds the text of the second attempt only, although "lost" was published too.
  EXPECT_EQ(done->content, "kept");
  EXPECT_EQ(resets(), std::vector<StreamResetReason>{StreamResetReason::UpstreamBusy});
  const auto deltas = log_->all<event::TextDelta>();
  ASSERT_EQ(deltas.size(), 2u);  // what the abandoned attempt showed stays published
  EXPECT_EQ(deltas[0].delta, "lost");
  const auto attempts = metrics("streaming.retry.attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["payload"], json({{"attempt", 1}, {"max", 10}, {"cause", "stream_event_error"}}));
  EXPECT_EQ(attempts[0]["ok"], true);
}

TEST_F(StreamRetry, SilenceIsCountedFromTheLastItemNotFromTheStreamsStart) {
  GatewayScript script = stream_of({text("a"), text("b")});
  script.gate_before = 1;  // "b" comes when the test says, a minute into the stream
  script.stall_after_events = true;
  cloud_.queue_gateway_script(script);
  cloud_.queue_gateway_script(stream_of({text("c"), completed("end_turn")}));
  auto f = start(request());
  ASSERT_TRUE(test::wait_until([&] { return log_->all<event::TextDelta>().size() == 1; }));
  // Below the limit of 90, so the wait for "b" goes on. Counted from the stream's start, the limit
  // would fall at 90 seconds, well before the 149 reached below.
  manual_.advance(60s);
  cloud_.release_gateway_gate();
  ASSERT_TRUE(test::wait_until([&] { return log_->all<event::TextDelta>().size() == 2; }));
  // 149 s into the stream, 89 s after "b": the stream still waits, its limit a second away (or the whole
  // limit, when the loop took up its wait after "b" only once the clock had moved).
  manual_.advance(89s);
  // Set inside the polling lambda and kept for the advance further down, so the clock moves by
  // just what remains in either of the two cases.
  async::Duration left{};
  ASSERT_TRUE(test::wait_until([&] {
    auto next = manual_.next_deadline();
    if (manual_.sleepers() != 1 || !next) return false;
    left = *next - manual_.now();
    return left == 1s || left == 90s;
  })) << "sleepers "
      << manual_.sleepers();
  // No reset and a single request: the first attempt is still the one being read.
  EXPECT_TRUE(resets().empty());
  EXPECT_EQ(cloud_.gateway_requests().size(), 1u);
  manual_.advance(left);
  EXPECT_EQ(drive(1), std::vector<long>{2});  // the pause after the silence, then the second attempt
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "c");
  EXPECT_EQ(resets(), std::vector<StreamResetReason>{StreamResetReason::NetworkFlap});
  const auto attempts = metrics("streaming.retry.attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["payload"]["cause"], "chunk_timeout");
}

TEST_F(StreamRetry, FallbackAnswerEndsTheStep) {
  for (int i = 0; i < 11; ++i) cloud_.queue_gateway_script(stall());
  GatewayScript answer;
  answer.body =
      R"({"content":[{"type":"text","text":"from fallback"}],"stop_reason":"tool_use","usage":{"input":4,"output":2}})";
  cloud_.queue_gateway_script(answer);
  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  auto f = start(request());
  // Through ten silences with their pauses and the eleventh silence; the fallback's limit is left alone,
  // so the answer arrives in time.
  const std::vector<long> seen = drive(21);
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, "from fallback");
  // The reason is passed on as sent although there is no call. Unlike at the end of a stream, this
  // does not log the ghost-call or unexpected-reason warnings checked below.
  EXPECT_EQ(done->stop_reason, "tool_use");
  EXPECT_EQ(done->usage, (turn_host::StepUsage{4, 2, 0, 0}));
  EXPECT_EQ(seen.front(), 90);
  EXPECT_EQ(seen.back(), 90);
  // The fallback's text is not published as a delta. The caller gets it from the result alone.
  EXPECT_TRUE(log_->all<event::TextDelta>().empty());
  EXPECT_TRUE(log.messages_with("Ghost call").empty());
  EXPECT_TRUE(log.messages_with("Unexpected stop_reason").empty());
  const auto success = metrics("streaming.fallback.success");
  ASSERT_EQ(success.size(), 1u);
  // "from fallback" is 13 characters long.
  EXPECT_EQ(success[0]["payload"], json({{"content_len", 13}, {"tool_calls", 0}}));
}

TEST_F(StreamRetry, FallbackGatewayErrorFailsWithTheTimeoutText) {
  for (int i = 0; i < 11; ++i) cloud_.queue_gateway_script(stall());
  // The fallback fails at once with an error instead of running out of time. The cause in the
  // metrics differs from the timeout case, while the result and the page's error stay the same.
  cloud_.queue_gateway_script(status(400, R"({"error":{"type":"invalid_request_error","message":"no"}})"));
  auto f = start(request());
  drive(21);
  const auto result = finish(f);
  const auto* failed = result.get_if<turn_host::LlmStepResult::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind, Kind::MaxRetriesExceeded);
  const auto d = metrics("streaming.fallback.failed");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["payload"], json({{"cause", "gateway_error"}}));
  EXPECT_NE(d[0]["error"].get<std::string>().find("non-stream error (400"), std::string::npos);
  const auto errors = log_->all<event::StreamError>();
  ASSERT_EQ(errors.size(), 1u);
  // The page is told of the silence that led to the fallback; the gateway's 400 is kept in the
  // metrics line only.
  EXPECT_EQ(errors[0].raw_error, "chunk_timeout");
}

TEST_F(StreamRetry, FallbackAnsweringAfterSixtyOneSecondsIsIgnored) {
  for (int i = 0; i < 11; ++i) cloud_.queue_gateway_script(stall());
  GatewayScript late;
  late.body = test::CloudFixture::default_json_answer();
  late.gate_before = 0;
  cloud_.queue_gateway_script(late);
  auto f = start(request());
  drive(21);
  // Eleven streams and the fallback make twelve requests. Waiting for both conditions makes sure
  // the one sleeper is the fallback's limit, so that the clock is not moved too early.
  ASSERT_TRUE(test::wait_until([&] { return manual_.sleepers() == 1 && cloud_.gateway_requests().size() == 12; }));
  EXPECT_EQ(*manual_.next_deadline() - manual_.now(), 60s);
  manual_.advance(61s);
  const auto result = finish(f);
  cloud_.release_gateway_gate();  // the answer comes, too late
  const auto* failed = result.get_if<turn_host::LlmStepResult::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind, Kind::MaxRetriesExceeded);
  const auto errors = log_->all<event::StreamError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, "响应超时（90秒无数据）。请检查网络连接后重试。");
  const auto d = metrics("streaming.fallback.failed");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["payload"]["cause"], "timeout");
  // The time that really passed on the clock, 61 seconds, and not the limit of 60.
  EXPECT_EQ(d[0]["durationMs"], 61000);
}

TEST_F(LlmStep, CancelSignalEndsASilentStream) {
  auto registry = std::make_shared<runtime::run::RuntimeRunRegistry>();
  // A gateway with a run registry replaces the one from SetUp, which has none. It must be in place
  // before the step starts, since the cancel below finds the stream through the registry by its
  // conversation id.
  auto gateway = std::make_shared<llm::LlmGateway>();
  gateway->clock = &gateway_clock_;
  gateway->run_registry = registry;
  host_->gateway = gateway;
  GatewayScript script = stream_of({text("part")});
  script.stall_after_events = true;
  cloud_.queue_gateway_script(script);
  auto f = start(request());
  // Waits until the delta is out, so that the cancel meets a stream being read and there is
  // partial text to keep. The manual clock never moves here, so the silence limit cannot be what
  // ends the step.
  ASSERT_TRUE(test::wait_until([&] { return log_->all<event::TextDelta>().size() == 1; }));
  runtime::run::cancel_streaming_task(*registry, "conv-1");
  const auto result = finish(f);
  const auto* cancelled = result.get_if<turn_host::LlmStepResult::Cancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->partial_content, "part");
  EXPECT_TRUE(resets().empty());
}

// Without the stall detector (the programs' runtime) the step reads its stream on a context of one thread:
// every delta is published from that thread, however many threads the pool has, and the answer is whole.
TEST_F(LlmStep, OffTheCheckedRuntimeEveryDeltaIsPublishedFromOneThread) {
  // Notes the thread on which each text delta is handled. The mutex is needed because the handler
  // may run on several threads, which is the very thing the test looks for.
  struct ThreadSink : runtime::events::RuntimeEventSink {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    async::Task<Status> handle(
        std::shared_ptr<const runtime::events::RuntimeEventEnvelope> envelope) override {
      if (std::holds_alternative<event::TextDelta>(envelope->event)) {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
      }
      co_return Status{};
    }
  };
  auto sink = std::make_shared<ThreadSink>();
  runtime::events::subscribe_runtime_events(bus_, sink);
  std::vector<GatewayEvent> events;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    events.push_back(text(std::to_string(i) + ";"));
    expected += std::to_string(i) + ";";
  }
  events.push_back(completed("end_turn"));
  cloud_.queue_gateway_script(stream_of(events));
  async::Runtime plain{async::Runtime::Options{4, 2}};
  plain.start();
  // Spawned by hand because start() would use the fixture's checked runtime.
  auto f = boost::asio::co_spawn(plain.executor(), turn_host::run_llm_step(host_, request(), bus_, cancel_),
                                 boost::asio::use_future);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const auto result = f.get();
  plain.stop();
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done);
  // Twenty numbered pieces, "0;" to "19;": a lost, doubled or misplaced one changes the joined
  // text.
  EXPECT_EQ(done->content, expected);
  std::lock_guard lock(sink->mutex);
  ASSERT_FALSE(sink->threads.empty());
  for (const auto& id : sink->threads) EXPECT_EQ(id, sink->threads.front());
}

// A step aborted from outside while its stream stalls, its read on a thread of its own: the read ends with
// it and the step's task ends aborted, without waiting for the stream.
TEST_F(LlmStep, AnAbortedStepEndsTheReadOnItsOwnThread) {
  GatewayScript script = stream_of({text("part")});
  script.stall_after_events = true;
  cloud_.queue_gateway_script(script);
  async::Runtime plain{async::Runtime::Options{2, 2}};
  plain.start();
  auto step = async::spawn(plain.executor(), [this]() -> async::Task<void> {
    (void)co_await turn_host::run_llm_step(host_, request(), bus_, cancel_);
  });
  // The abort must come while the read is under way, and the first delta shows that it is.
  ASSERT_TRUE(test::wait_until([&] { return log_->all<event::TextDelta>().size() == 1; }));
  step.abort();
  // join() hands the abort back as an error status, so a step that had ended by itself would be
  // told apart by the missing error.
  const Status ended = async::block_on(plain.executor(), step.join());
  plain.stop();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), async::kTaskAbortedText);
}

TEST_F(InvalidToolCall, FallbackAnswerWithABadCallGetsTheSecondChance) {
  // Thirteen requests in order: eleven silent streams, the fallback with the bad call, and the
  // second chance, which is streamed again.
  for (int i = 0; i < 11; ++i) cloud_.queue_gateway_script(stall());
  GatewayScript answer;  // a non-streamed answer whose tool call has array arguments
  answer.body =
      R"({"tool_calls":[{"id":"c1","name":"Read","arguments":[1]}],"stop_reason":"tool_use","usage":{"input":1,"output":1}})";
  cloud_.queue_gateway_script(answer);
  cloud_.queue_gateway_script(stream_of({text("again"), completed("end_turn")}));
  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  auto f = start(request());
  drive(21);
  // The clock is not moved after the 21 waits, so the second chance has to start without a pause.
  const auto result = finish(f);
  const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
  ASSERT_TRUE(done) << result.value.index();
  EXPECT_EQ(done->content, "again");
  EXPECT_TRUE(log.messages_with("fallback success").empty());
  const auto d = metrics("llm.tool_call.invalid");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["payload"]["source"], "main_fallback");
  EXPECT_EQ(message_texts(cloud_.gateway_bodies().back()).back(),
            "user:" + std::string(turn_host::kInvalidToolCallReminder));
  EXPECT_EQ(resets().back(), StreamResetReason::InvalidToolCall);
}

// One bad call spoils the whole answer, even beside a good one: nothing of it is returned, and the
// request is sent once more with the reminder as the last user message. This restart needs no
// pause, since the manual clock stands still throughout.
TEST_F(InvalidToolCall, BadCallGetsOneSecondChanceWithTheReminder) {
  struct Case {
    const char* name;
    GatewayEvent call;
    std::string shown_name;
  };
  const Case cases[] = {
      {"space in the name", tool_call("c1", "Re ad", json::object()), "Re ad"},
      {"65 characters", tool_call("c1", std::string(65, 'a'), json::object()), std::string(65, 'a')},
      {"array arguments", tool_call("c1", "Read", json::array({1})), "Read"},
      {"line feed in the name", tool_call("c1", "Re\nad", json::object()), "Re\\nad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = cloud_.gateway_requests().size();
    const std::size_t resets_before = resets().size();
    cloud_.queue_gateway_script(
        stream_of({tool_call("ok1", "Read", json::object()), c.call, completed("tool_use")}));
    cloud_.queue_gateway_script(stream_of({text("fixed"), completed("end_turn")}));
    const auto result = run(request());
    const auto* done = result.get_if<turn_host::LlmStepResult::ContentComplete>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->content, "fixed");

    const auto bodies = cloud_.gateway_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_EQ(message_texts(bodies[before]).back(), "user:hi");
    EXPECT_EQ(message_texts(bodies.back()).back(), "user:" + std::string(turn_host::kInvalidToolCallReminder));
    ASSERT_EQ(resets().size(), resets_before + 1);
    EXPECT_EQ(resets().back(), StreamResetReason::InvalidToolCall);
    const auto d = metrics("llm.tool_call.invalid");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back()["payload"]["attempt"], 1);
    EXPECT_EQ(d.back()["payload"]["action"], "retry");
    EXPECT_EQ(d.back()["payload"]["source"], "main_stream");
    // The name is escaped for the metrics: the line feed in the last case is written as a
    // backslash and an n.
    EXPECT_EQ(d.back()["payload"]["name"], c.shown_name);
    EXPECT_EQ(d.back()["ok"], false);
  }
  // The second chance is counted apart from the ten retries for silences and gateway errors.
  EXPECT_TRUE(metrics("streaming.retry.attempt").empty());
  // Holds the reminder to its exact length in bytes, so any edit that changes the length needs a
  // change here too.
  EXPECT_EQ(std::string(turn_host::kInvalidToolCallReminder).size(), 251u);
}

TEST_F(InvalidToolCall, SecondBadCallFailsTheStep) {
  // Neither script has a completion event. The bad call decides the outcome, not the early end of
  // the stream, which would give a failure with another text.
  cloud_.queue_gateway_script(stream_of({tool_call("c1", "bad name", json::object())}));
  cloud_.queue_gateway_script(stream_of({tool_call("c2", "", json::object())}));
  const auto result = run(request());
  const auto* failed = result.get_if<turn_host::LlmStepResult::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, llm::AgentRunError::llm("AI 服务返回了无效工具调用，请重试。"));
  // Unlike the classified failures, this one is only returned; no error event goes to the page.
  EXPECT_TRUE(log_->all<event::StreamError>().empty());
  const auto d = metrics("llm.tool_call.invalid");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1]["payload"],
            json({{"source", "main_stream"}, {"name", ""}, {"attempt", 2}, {"action", "failed"}}));
  EXPECT_EQ(d[1]["level"], "error");
}

TEST_F(InvalidToolCall, ValidationAndFiltering) {
  struct Case {
    const char* name;
    llm::ToolCall call;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"fine", {" id ", "Read", json::object()}, std::nullopt},
      {"space", {"id", "Re ad", json::object()}, "tool_call name does not match ^[A-Za-z0-9_-]{1,64}$"},
      {"65 bytes",
       {"id", std::string(65, 'x'), json::object()},
       "tool_call name does not match ^[A-Za-z0-9_-]{1,64}$"},
      {"blank id", {"  ", "Read", json::object()}, "tool_call id is empty"},
      {"array arguments",
       {"i", "Read", json::array()},
       "tool_call arguments must be a JSON object for id i name Read"},
      {"text arguments",
       {"i", "Read", json("x")},
       "tool_call arguments must be a JSON object for id i name Read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = turn_host::validate_tool_call(c.call);
    // A valid call becomes an empty optional, so accepted and rejected calls are compared in one
    // line.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), c.error);
    if (checked) {
      EXPECT_EQ(checked->id, "id");
    }
  }
  // A name of blanks is reported as empty by this function, with a text that differs from the
  // pattern error of validate_tool_call.
  EXPECT_EQ(turn_host::parse_runtime_tool_call({"i", "  ", json::object()}, std::nullopt).error(),
            "tool_call name is empty for id i");

  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  const std::vector<llm::ToolCall> calls = {
      {"1", "A", json::object()}, {"2", "", json::object()}, {"3", "C", json::object()}};
  // Here a bad call is dropped and logged and the others keep their order, in contrast to the
  // validation above, which rejects with an error.
  const auto kept = turn_host::convert_response_tool_calls(calls);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "A");
  EXPECT_EQ(kept[1].name, "C");
  EXPECT_EQ(
      log.messages_with(
             "[llm_response_to_step_result] dropping invalid tool_call: tool_call name is empty for id 2")
          .size(),
      1u);
  // The streamed counterpart drops the same call and differs in the text it logs.
  EXPECT_EQ(turn_host::convert_stream_tool_calls(calls).size(), 2u);
  EXPECT_EQ(log.messages_with("[run_llm_step] dropping invalid tool_call before runtime conversion: ").size(),
            1u);
}

TEST_F(InvalidToolCall, EscapedNames) {
  // The s suffix is needed: as a plain literal the text would end at the NUL, and the escape for
  // it would go untested.
  EXPECT_EQ(turn_host::escape_tool_name("a\"b'c\\d\te\r\n\0"s), "a\\\"b\\'c\\\\d\\te\\r\\n\\0");
  // A zero-width space cannot be seen, so it is written as its code point, while the letters in
  // the next check pass unchanged.
  EXPECT_EQ(turn_host::escape_tool_name("x\u200By"), "x\\u{200b}y");
  EXPECT_EQ(turn_host::escape_tool_name("名字 ok"), "名字 ok");
  EXPECT_EQ(turn_host::escape_tool_name(std::string(200, 'n')), std::string(128, 'n'));
  // The cut to 128 comes after the escaping. 127 letters and an escaped line feed make 129
  // characters, so the cut splits the escape and leaves only its backslash.
  EXPECT_EQ(turn_host::escape_tool_name(std::string(127, 'n') + "\n"), std::string(127, 'n') + "\\");
}

}  // namespace
}  // namespace tarvo::server
