/*
 * Runs streamed and non-streamed model calls against a local gateway fixture and checks what the
 * caller gets, which requests were sent and what the logs hold. GatewayCall ties the parts
 * together: it starts the fixture, points the cloud environment at it and runs the dispatch
 * coroutines to their end on the calling thread, with a clock that records the waits between
 * attempts. Opening a stream covers the attempts and retries; once it is open, failures arrive as
 * items of the stream. The gate log is a file shared by the calls of one test, so tests that count
 * records over several cases remove it in between. Cancellation tests send the signal from a
 * second thread while the main thread is blocked in the call.
 */
#include "llm/provider_dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "common/json.h"
#include "llm/gate_log.h"
#include "llm/llm_test_support.h"
#include "support/cloud_fixture.h"

namespace tarvo::llm {
namespace {

using std::chrono::milliseconds;
using testing::GateLog;
using testing::GatewayV2;

// The parse result is dereferenced without a check, so the text must be valid JSON.
nlohmann::json j(const char* text) { return *parse_json(text); }

// The provider word must match exactly: a capital first letter is refused in
// UnknownProviderSendsNothing. The key is the one the first test registers with the fixture and
// expects in the Authorization header.
ProviderConfig gateway_config() { return {"tarvo-v2", "sk-session", "cloud-model", "chat", true}; }

// The values are chosen to show up in the request body checked below: the thinking budget of 8192
// becomes reasoning "high", the tool adds the "tool_calling" capability, and max_tokens is sent as
// max_output_tokens. Changing one here means changing its expectation there.
ModelRequest sample_request() {
  ModelRequest r;
  r.messages.push_back(ChatMessage::make("user", "please read the file"));
  r.tools.push_back({"Read", "reads a file", j(R"({"type":"object"})")});
  r.thinking = ThinkingMode::enabled(8192);
  r.max_tokens = 4096;
  r.conversation_id = "conv-7";
  return r;
}

// Turns an item into a short string so that a whole stream can be compared as a list. A finished
// stream with 12 input and 3 output tokens reads "done:EndTurn,12,3". Kinds without a branch
// become "item", which keeps them visible in the comparison instead of dropping them.
std::string describe(const StreamEvent& e) {
  if (auto* t = e.get_if<StreamEvent::TextDelta>()) return "text:" + t->text;
  if (auto* d = e.get_if<StreamEvent::Done>())
    return "done:" + std::string(stop_reason_name(d->stop_reason)) + "," + std::to_string(d->input_tokens) +
           "," + std::to_string(d->output_tokens);
  if (auto* r = e.get_if<StreamEvent::Error>()) return "error:" + r->text;
  if (e.is<StreamEvent::Other>()) return "other";
  return "item";
}

// Reads until next() gives nothing, so items that follow an error or a Done are collected too. The
// stream is held by reference and must outlive the task, which holds here because block_on waits
// for it.
async::Task<std::vector<std::string>> drain(ProviderStream& s) {
  std::vector<std::string> out;
  while (auto item = co_await s.next()) out.push_back(describe(*item));
  co_return out;
}

// Keys of every object of every line in ascending order, checked by Python's JSON reader.
bool gate_log_keys_sorted_by_python(const std::filesystem::path& file) {
  // The hook receives the pairs of each object in file order, before they become a dict, which is
  // what makes the order checkable. Keys are compared by their UTF-8 bytes. The count n makes an
  // empty file fail instead of passing with nothing checked.
  const std::string cmd =
      "python3 -c \"import json,sys\n"
      "def ok(v):\n"
      "  if isinstance(v, list): return all(ok(x) for x in v)\n"
      "  if isinstance(v, list) or not isinstance(v, tuple): return True\n"
      "  return True\n"
      "def hook(pairs):\n"
      "  keys=[k for k,_ in pairs]\n"
      "  assert keys==sorted(keys, key=lambda k: k.encode()), keys\n"
      "  return dict(pairs)\n"
      "n=0\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  json.loads(line, object_pairs_hook=hook); n+=1\n"
      "assert n>0\n\" '" +
      file.string() + "'";
  // A failed assertion, unreadable JSON or a missing python3 gives a non-zero status, so each of
  // them counts as a failed check.
  return std::system(cmd.c_str()) == 0;
}

// One fixture with its environment and clock, for one or more calls in a row. Tests create a new
// one per case so that request counts and recorded waits start from zero, while the gate log file
// carries on.
class GatewayCall {
 public:
  explicit GatewayCall(async::Runtime& rt) : rt_(rt), env_(fixture_.base_url()) {}
  test::CloudFixture& fixture() { return fixture_; }

  // Returns once a stream is open or the call has failed for good, so retries are already over by
  // then. The request and the config are parameters of this function and live until block_on
  // returns.
  ProviderResult<ProviderStreamBox> open(ModelRequest request,
                                         std::optional<async::CancelSignalReceiver> cancel = {},
                                         ProviderConfig config = gateway_config(),
                                         ProviderRetryObserver on_retry = {}) {
    return async::block_on(rt_.executor(),
                           dispatch_stream(request, config, std::move(cancel), clock_, std::move(on_retry)));
  }
  std::vector<std::string> items(ProviderStream& s) { return async::block_on(rt_.executor(), drain(s)); }
  ProviderResult<CompleteReply> send(ModelRequest request, ProviderConfig config = gateway_config()) {
    return async::block_on(rt_.executor(), dispatch_send(request, config, clock_));
  }
  testing::InstantClock& clock() { return clock_; }

 private:
  async::Runtime& rt_;
  // The order of these members matters: the environment is built from the fixture's base URL, and
  // being declared later it is also destroyed first, before the fixture it points to.
  test::CloudFixture fixture_;
  test::ScopedCloudEnv env_;
  // Records the waits it is asked for, which the retry tests read through sleeps().
  testing::InstantClock clock_;
};

// The items of the fixture's ordinary streamed answer. Tests that change only the transport, or
// that succeed after a retry, must end up with the same list.
const std::vector<std::string> kDefaultItems = {"other", "text:Hello", "text: world", "done:EndTurn,12,3"};

TEST_F(GatewayV2, StreamedCallSendsTheBodyAndLogsTheExchange) {
  GatewayCall call(runtime_);
  call.fixture().set_session_key("sk-session");
  call.fixture().set_gateway_headers({{"x-zuvon-request-id", "zr-1"}, {"x-request-id", "other"}});
  auto stream = call.open(sample_request());
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(call.items(**stream), kDefaultItems);
  // Destroys the stream before the log and the registry are read, so that its closing work is
  // done. The last check of this test needs the request's context to be gone.
  stream->reset();

  const auto requests = call.fixture().gateway_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-session");
  const std::string& body = requests[0].body;
  // Searched in the raw text because a parsed comparison would ignore the key order and would not
  // show that the temperature is written as the short 0.7.
  EXPECT_NE(body.find(R"("options":{"max_output_tokens":4096,"temperature":0.7})"), std::string::npos)
      << body;
  auto parsed = j(body.c_str());
  EXPECT_EQ(parsed["model_policy"]["reasoning"], "high");
  EXPECT_EQ(parsed["model_policy"]["allowed_capabilities"], j(R"(["text","tool_calling","reasoning"])"));
  EXPECT_EQ(parsed["stream"], true);
  EXPECT_EQ(parsed["conversation_id"], "conv-7");

  const auto records = testing::gate_records();
  ASSERT_FALSE(records.empty());
  const std::string id = records.front()["request_id"];
  EXPECT_EQ(id.rfind("gate-", 0), 0u);
  std::vector<std::string> events = testing::gate_events_of(records, id);
  std::vector<std::string> squeezed;  // consecutive chunk records counted once
  // How many chunk records are written depends on how the bytes arrive, so a run of them is
  // counted once: chunk, chunk, route becomes chunk, route. Other events are kept even when
  // repeated, so a doubled one still fails the comparison.
  for (auto& e : events)
    if (squeezed.empty() || squeezed.back() != e || e != "gateway.response_chunk") squeezed.push_back(e);
  EXPECT_EQ(squeezed,
            (std::vector<std::string>{"gateway.request", "gateway.response_status", "gateway.stream_started",
                                      "gateway.response_chunk", "gateway.route", "gateway.first_event",
                                      "gateway.response_chunk", "gateway.response_completed",
                                      "gateway.stream_end", "gateway.stream_closed"}));
  const auto& first = records.front();
  EXPECT_EQ(first["url"], call.fixture().base_url() + "/tarvo/v2/ai/responses");
  EXPECT_EQ(first["desktop_provider"], "tarvo-v2");
  EXPECT_EQ(first["conversation_id"], "conv-7");
  // The 32-bit float 0.7 widened to double is 0.699999988079071. The log carries this value, while
  // the body sent to the gateway shows 0.7.
  EXPECT_EQ(first["body"]["options"]["temperature"], 0.699999988079071);
  const auto& last = records.back();
  EXPECT_EQ(last["event"], "gateway.stream_closed");
  EXPECT_EQ(last["reason"], "response_completed");
  EXPECT_EQ(last["error"], nullptr);
  // The fixture sent two request id headers, and the x-zuvon one takes precedence.
  EXPECT_EQ(last["gateway_request_id"], "zr-1");
  EXPECT_EQ(last["route_model"], "fixture-model");
  EXPECT_EQ(last["response_id"], "resp-1");
  EXPECT_TRUE(gate_log_keys_sorted_by_python(testing::gate_log_file()));
  EXPECT_EQ(gate_registry().find(id), std::nullopt) << "the context goes with the closed stream";
}

TEST_F(GatewayV2, ChunkingAndSeparatorsDoNotChangeTheItems) {
  // Events may be cut anywhere by the transport and separated by either kind of line break. The
  // expected items stay those of the ordinary answer, so the parser has to buffer until an event
  // is complete.
  for (auto mode : {test::GatewayMode::TinyChunks, test::GatewayMode::CrlfSeparators}) {
    GatewayCall call(runtime_);
    call.fixture().set_gateway_mode(mode);
    auto stream = call.open(sample_request());
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(call.items(**stream), kDefaultItems);
  }
}

TEST_F(GatewayV2, StreamFailuresArriveAsErrorItems) {
  GatewayCall call(runtime_);
  call.fixture().set_gateway_mode(test::GatewayMode::MissingCompletion);
  auto stream = call.open(sample_request());
  ASSERT_TRUE(stream);
  // The call itself succeeded, since the response head was fine. The missing completion shows only
  // after the text, as a final error item with no Done behind it.
  EXPECT_EQ(call.items(**stream),
            (std::vector<std::string>{"other", "text:Hello", "text: world",
                                      "error:Tarvo v2 stream ended without response.completed"}));
  auto records = testing::gate_records();
  EXPECT_EQ(records.back()["event"], "gateway.stream_closed");
  EXPECT_EQ(records.back()["reason"], "eof");

  call.fixture().set_gateway_mode(test::GatewayMode::ResponseError);
  stream = call.open(sample_request());
  ASSERT_TRUE(stream);
  auto items = call.items(**stream);
  // An error event does not end the stream: three ordinary items, the error as the fourth and the
  // Done as the fifth.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3], R"(error:{"error":{"type":"upstream_error","message":"model failed"}})");
  EXPECT_EQ(items[4], "done:EndTurn,12,3");
}

TEST_F(GatewayV2, RetriesAndTheirLogLines) {
  struct Case {
    test::GatewayMode mode;
    std::size_t requests;
    std::size_t warn_lines;
    std::size_t error_lines;
    bool succeeds_on_2;
    std::string error_start;  // empty: success
  };
  // A 503 is retried up to four attempts in total, so failing throughout means 4 requests, 3
  // warnings and 1 error line. One failure followed by success leaves 1 warning and no error line.
  // The 400 and 401 answers fail at once and leave no retry line.
  const std::vector<Case> cases = {
      {test::GatewayMode::Always503, 4, 3, 1, false,
       "Tarvo v2 stream error (503 Service Unavailable): {\"error\""},
      {test::GatewayMode::Once503ThenOk, 2, 1, 0, true, ""},
      {test::GatewayMode::BadRequest400, 1, 0, 0, false, "Tarvo v2 stream error (400 Bad Request): "},
      {test::GatewayMode::Unauthorized401, 1, 0, 0, false, "Tarvo v2 stream error (401 Unauthorized): "},
  };
  for (const auto& c : cases) {
    testing::AppLog log;
    GatewayCall call(runtime_);
    call.fixture().set_gateway_mode(c.mode);
    // The watcher hears of every retry, before its wait, with the attempt that failed and its text.
    std::vector<ProviderRetry> told;
    std::size_t requests_when_told = 0;
    // The observer captures local variables by reference. That holds because open() blocks until
    // the dispatch has finished, so the observer runs while they are alive.
    ProviderRetryObserver watch = [&](ProviderRetry retry) -> async::Task<void> {
      requests_when_told = call.fixture().gateway_requests().size();
      told.push_back(std::move(retry));
      co_return;
    };
    auto stream = call.open(sample_request(), {}, gateway_config(), watch);
    EXPECT_EQ(call.fixture().gateway_requests().size(), c.requests);
    ASSERT_EQ(told.size(), c.warn_lines);
    if (!told.empty()) {
      // The count taken at the last notice equals the number of notices: after the third failure
      // three requests have been made, and the fourth follows later. A notice given after the next
      // request had started would make it larger.
      EXPECT_EQ(requests_when_told, told.size());
    }
    for (std::size_t k = 0; k < told.size(); ++k) {
      EXPECT_EQ(told[k].attempt, static_cast<int>(k + 1));
      // The delay announced to the observer must be the very one the clock was asked to wait, not
      // a second random draw.
      EXPECT_EQ(told[k].delay, call.clock().sleeps().at(k));
      EXPECT_NE(told[k].error.find("503 Service Unavailable"), std::string::npos) << told[k].error;
    }
    EXPECT_EQ(log.lines_with("[retry] dispatch_stream failed (attempt").size(), c.warn_lines);
    EXPECT_EQ(log.lines_with("[retry] dispatch_stream failed after").size(), c.error_lines);
    EXPECT_EQ(log.lines_with("[retry] dispatch_stream succeeded on attempt 2 for provider 'tarvo-v2'").size(),
              c.succeeds_on_2 ? 1u : 0u);
    if (c.error_start.empty()) {
      ASSERT_TRUE(stream) << stream.error().message();
      EXPECT_EQ(call.items(**stream), kDefaultItems);
    } else {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().message().rfind(c.error_start, 0), 0u) << stream.error().message();
    }
    const auto sleeps = call.clock().sleeps();
    ASSERT_EQ(sleeps.size(), c.warn_lines);
    for (std::size_t k = 0; k < sleeps.size(); ++k) {
      // The base wait doubles and the added spread stays below a quarter of it: 1000 to under 1250
      // ms, then 2000 to under 2500, then 4000 to under 5000.
      EXPECT_GE(sleeps[k], milliseconds(1000 << k));
      EXPECT_LT(sleeps[k], milliseconds(1250 << k));
    }
  }
  // The cases above wrote 503 bodies to the same log file, which would spoil the count of four
  // below.
  std::filesystem::remove(testing::gate_log_file());
  testing::AppLog log;
  GatewayCall call(runtime_);
  call.fixture().set_gateway_mode(test::GatewayMode::Always503);
  (void)call.open(sample_request());
  // The first wait lies between 1000 and 1250 ms, so its text in seconds starts with "1." whatever
  // the random part is.
  auto warn = log.lines_with("(attempt 1/4, retrying in 1.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("s): Tarvo v2 stream error (503 Service Unavailable): "), std::string::npos)
      << warn[0];
  EXPECT_EQ(
      log.lines_with("[retry] dispatch_stream failed after 4 attempts: Tarvo v2 stream error (503").size(),
      1u);
  const auto records = testing::gate_records();
  std::size_t bodies = 0;
  // The comparison gives a bool, which adds 0 or 1 to the count.
  for (const auto& r : records) bodies += r["event"] == "gateway.response_body" && r["status"] == 503;
  EXPECT_EQ(bodies, 4u) << "every attempt is its own request in the log";
}

TEST_F(GatewayV2, ResetConnectionIsATransportFailure) {
  testing::AppLog log;
  GatewayCall call(runtime_);
  call.fixture().set_gateway_mode(test::GatewayMode::ConnectionReset);
  auto stream = call.open(sample_request());
  ASSERT_FALSE(stream);
  // A connection that breaks before an answer counts as retryable, hence the four requests below.
  EXPECT_TRUE(is_retryable_provider_error(stream.error())) << stream.error().message();
  EXPECT_EQ(call.fixture().gateway_requests().size(), 4u);
  const auto records = testing::gate_records();
  std::size_t errors = 0;
  for (const auto& r : records) {
    if (r["event"] != "gateway.request_error") continue;
    ++errors;
    const std::string text = r["error"];
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The log entry starts with the message the caller sees and then appends the chain of causes,
    // all on one line. The message comes from the last attempt but is compared with the records of
    // all four, so it must not vary between attempts.
    EXPECT_EQ(text.rfind(stream.error().message() + "; caused_by[1]: ", 0), 0u) << text;
    EXPECT_NE(text.find("http_client: timeout=false"), std::string::npos) << text;
    EXPECT_EQ(r["desktop_provider"], "tarvo-v2") << "the final record keeps its context";
  }
  EXPECT_EQ(errors, 4u);
}

TEST_F(GatewayV2, UnknownProviderSendsNothing) {
  // A wrong capital and an empty word are both refused, and the message repeats the word as given;
  // for the empty one it ends right after the colon and space.
  for (const char* word : {"Tarvo-v2", ""}) {
    GatewayCall call(runtime_);
    auto config = gateway_config();
    config.provider = word;
    auto stream = call.open(sample_request(), std::nullopt, config);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), std::string("Unknown LLM provider: ") + word);
    EXPECT_TRUE(call.fixture().gateway_requests().empty());
    auto reply = call.send(sample_request(), config);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), std::string("Unknown LLM provider: ") + word);
  }
  // The refusal comes before a request is logged, so the gate log file is not even created.
  EXPECT_FALSE(std::filesystem::exists(testing::gate_log_file()));
}

TEST_F(GatewayV2, GatewayRequestIdHeaders) {
  struct Case {
    net::HttpHeaders headers;
    nlohmann::json id;
  };
  // A tab inside the value is accepted. A preferred header with non-ASCII bytes gives null and
  // does not fall back to x-request-id, which is used when the preferred header is absent.
  const std::vector<Case> cases = {
      {{{"x-zuvon-request-id", "zr\t1"}, {"x-request-id", "r-2"}}, "zr\t1"},
      {{{"x-request-id", "r-2"}}, "r-2"},
      {{{"x-zuvon-request-id", "z\xc3\xa9"}, {"x-request-id", "r-2"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(testing::gate_log_file());
    GatewayCall call(runtime_);
    call.fixture().set_gateway_headers(c.headers);
    auto stream = call.open(sample_request());
    ASSERT_TRUE(stream);
    // The stream is still open and unread here, so the status record must have been written before
    // open() returned.
    for (const auto& r : testing::gate_records())
      if (r["event"] == "gateway.response_status") {
        EXPECT_EQ(r["gateway_request_id"], c.id);
        EXPECT_EQ(r["status"], 200);
      }
  }
}

TEST_F(GatewayV2, DroppedStreamsCloseOnce) {
  GatewayCall call(runtime_);
  {
    // The inner scope destroys the stream before a single item is read, which has to be logged as
    // "dropped" and not as a completed or failed stream.
    auto stream = call.open(sample_request());
    ASSERT_TRUE(stream);
  }
  auto records = testing::gate_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["event"], "gateway.stream_closed");
  EXPECT_EQ(records.back()["reason"], "dropped");
  std::size_t closed = 0;
  for (const auto& r : records) closed += r["event"] == "gateway.stream_closed";
  EXPECT_EQ(closed, 1u);
}

TEST_F(GatewayV2, CancellationBeforeAndDuringAttempts) {
  {
    GatewayCall call(runtime_);
    // The signal already stands at true when the call subscribes, so no later change will come.
    // The dispatch must look at the current value before its first attempt.
    async::CancelSignalSender signal(true);
    auto stream = call.open(sample_request(), signal.subscribe());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), kCancelledBeforeProviderStream);
    EXPECT_TRUE(call.fixture().gateway_requests().empty());
  }
  {
    testing::AppLog log;
    GatewayCall call(runtime_);
    call.fixture().set_gateway_mode(test::GatewayMode::StallBeforeHead);
    async::CancelSignalSender signal;
    bool request_seen = false;
    std::thread canceller([&] {
      // The request reached the fixture, so the attempt is under way; the signal is sent either way so
      // that a missing request fails the test instead of hanging it.
      request_seen = call.fixture().wait_for_gateway_requests(1);
      signal.send(true);
    });
    auto stream = call.open(sample_request(), signal.subscribe());
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable ends the process. The join also makes request_seen safe to
    // read from this thread.
    canceller.join();
    ASSERT_TRUE(request_seen) << "no request reached the gateway fixture";
    // The fixture never answers a stalled request while it lives, and the head timeout would log a retry:
    // returning with the cancellation text and no retry proves the signal ended the attempt.
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), kCancelledBeforeProviderStream);
    EXPECT_TRUE(log.lines_with("[retry]").empty());
    EXPECT_EQ(call.fixture().gateway_requests().size(), 1u);
  }
}

TEST_F(GatewayV2, SignalChangesThatAreNotCancellationsUseUpAttempts) {
  GatewayCall call(runtime_);
  call.fixture().set_gateway_mode(test::GatewayMode::StallBeforeHead);
  async::CancelSignalSender signal;
  std::size_t requests_seen = 0;
  std::thread flipper([&] {
    // One change per attempt, each sent once that attempt's request is in. A change sent before the
    // attempt waits for it is still unseen by the receiver, so no pause is needed.
    for (std::size_t seen = 1; seen <= 4; ++seen) {
      // Waits for the total number of requests, so attempt 2 is recognised when the count reaches
      // 2.
      if (!call.fixture().wait_for_gateway_requests(seen)) break;
      requests_seen = seen;
      signal.send(false);
    }
    // Ends the call should an attempt be missing, so the test fails instead of hanging.
    if (requests_seen < 4) signal.send(true);
  });
  auto stream = call.open(sample_request(), signal.subscribe());
  flipper.join();
  EXPECT_EQ(requests_seen, 4u) << "the gateway fixture saw fewer attempts than expected";
  ASSERT_FALSE(stream);
  // The attempts ended without an error from the provider, so the call reports this general text
  // instead of a gateway message.
  EXPECT_EQ(stream.error().message(), "All retry attempts exhausted");
  EXPECT_EQ(call.fixture().gateway_requests().size(), 4u);
  // An attempt ended by a signal change is followed by the next one at once, without a wait.
  EXPECT_TRUE(call.clock().sleeps().empty());
}

TEST_F(GatewayV2, CancellationDuringTheWaitBetweenAttempts) {
  GatewayCall call(runtime_);
  call.fixture().set_gateway_mode(test::GatewayMode::Always503);
  async::CancelSignalSender signal;
  // The wait of this clock never ends by itself: only the signal can end it. It tells when the wait began.
  class NeverClock final : public async::Clock {
   public:
    MonoTime now() const override { return {}; }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    async::Task<void> sleep_until(MonoTime) override {
      {
        // The flag is set under the lock before the notification, so the waiting thread cannot
        // miss it between testing the flag and going to sleep.
        std::lock_guard lock(mutex_);
        waiting_ = true;
      }
      cv_.notify_all();
      co_await async::sleep_for(std::chrono::hours(1));  // far beyond the test: only an abort ends it
    }
    bool wait_for_sleeper(std::chrono::seconds limit) {
      std::unique_lock lock(mutex_);
      // The predicate covers a sleep that began before this call: the flag is already set and the
      // wait returns at once. On a timeout the result is false.
      return cv_.wait_for(lock, limit, [&] { return waiting_; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool waiting_ = false;
  } never;
  bool waited = false;
  std::thread canceller([&] {
    waited = never.wait_for_sleeper(std::chrono::seconds(30));
    // Sent even when no wait was seen, so the blocked call ends and the assertion on waited can
    // report the failure.
    signal.send(true);
  });
  auto config = gateway_config();
  // Calls the dispatcher directly, since GatewayCall::open would pass its own clock.
  auto result = async::block_on(runtime_.executor(),
                                dispatch_stream(sample_request(), config, signal.subscribe(), never));
  canceller.join();
  ASSERT_TRUE(waited) << "the call never began its wait between attempts";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kCancelledBeforeProviderStream);
  // The one request is the first attempt; the cancelled wait must not lead to a second.
  EXPECT_EQ(call.fixture().gateway_requests().size(), 1u);
}

// Non-streamed calls, one scenario per case, each on a fresh fixture.
TEST_F(GatewayV2, NonStreamedCalls) {
  struct Case {
    const char* name;
    test::GatewayMode mode;
    // Left empty, the fixture's own events are used; the same holds for the JSON answer below.
    std::optional<std::vector<test::GatewayEvent>> events;
    std::optional<std::string> json_answer;
    bool succeeds;
    std::string error_start;                    // of a failure's message
    std::optional<std::size_t> requests;        // nullopt: not checked
    std::optional<std::size_t> retry_warnings;  // "[retry] dispatch_send failed (attempt" lines
    std::size_t retry_errors;                   // "[retry] dispatch_send failed after 4 attempts" lines
    // Extra checks for one case, run after the common ones; nullptr means there are none.
    std::function<void(const ProviderResult<CompleteReply>&, GatewayCall&)> more;
  };
  const std::vector<Case> cases = {
      {"a JSON answer is the reply", test::GatewayMode::Normal, std::nullopt, std::nullopt, true, "", 1, 0, 0,
       [](const ProviderResult<CompleteReply>& reply, GatewayCall& call) {
         EXPECT_EQ(reply->text, "Hello world");
         EXPECT_EQ(reply->input_tokens, 12u);
         EXPECT_EQ(call.fixture().gateway_bodies().back()["stream"], false);
         auto records = testing::gate_records();
         EXPECT_EQ(records.back()["event"], "gateway.response_body");
         EXPECT_EQ(records.back()["body"], test::CloudFixture::default_json_answer());
       }},
      {"an event stream to a non-streamed request is collected up to Done",
       test::GatewayMode::EventStreamAlways,
       std::vector<test::GatewayEvent>{
           {"content.delta", R"({"delta":"a"})"},
           {"tool_call.completed", R"({"tool_call":{"id":"c1","name":"Read"}})"},
           {"response.completed", R"({"stop_reason":"tool_use","usage":{"input":1,"output":2}})"},
           {"content.delta", R"({"delta":"never read"})"}},
       std::nullopt, true, "", 1, 0, 0,
       [](const ProviderResult<CompleteReply>& reply, GatewayCall&) {
         // The text is "a" alone: collecting stops at the completion event, so the delta placed
         // after it is not added.
         EXPECT_EQ(reply->text, "a");
         ASSERT_EQ(reply->tool_calls.size(), 1u);
         EXPECT_EQ(reply->tool_calls[0].name, "Read");
         EXPECT_EQ(reply->stop_reason, StopReason::ToolUse);
         // The answer came as an event stream, yet the call was not a streamed one, so the log
         // must not report a started stream.
         for (const auto& r : testing::gate_records()) EXPECT_NE(r["event"], "gateway.stream_started");
       }},
      {"a 2xx answer that is not JSON is not retried", test::GatewayMode::JsonAnswer, std::nullopt,
       std::string("not json"), false, "Tarvo v2 non-stream response is not JSON: ", 1, 0, 0, nullptr},
      {"503 on every attempt: four requests, the fourth error", test::GatewayMode::Always503, std::nullopt,
       std::nullopt, false, "Tarvo v2 non-stream error (503 Service Unavailable): ", 4, 3, 1, nullptr},
      // The missing completion arrives as an Error item, which fails the attempt: the call fails.
      {"a collected stream without a completion fails", test::GatewayMode::EventStreamAlways,
       std::vector<test::GatewayEvent>{{"content.delta", R"({"delta":"partial"})"}}, std::nullopt, false, "",
       std::nullopt, std::nullopt, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(testing::gate_log_file());
    testing::AppLog log;
    GatewayCall call(runtime_);
    call.fixture().set_gateway_mode(c.mode);
    if (c.events) call.fixture().set_gateway_events(*c.events);
    if (c.json_answer) call.fixture().set_gateway_json_answer(*c.json_answer);
    auto reply = call.send(sample_request());
    if (c.succeeds) {
      ASSERT_TRUE(reply) << reply.error().message();
    } else {
      ASSERT_FALSE(reply);
      // An empty error_start matches any message, so a case that leaves it empty checks just that
      // the call failed.
      EXPECT_EQ(reply.error().message().rfind(c.error_start, 0), 0u) << reply.error().message();
    }
    if (c.requests) {
      EXPECT_EQ(call.fixture().gateway_requests().size(), *c.requests);
    }
    if (c.retry_warnings) {
      EXPECT_EQ(log.lines_with("[retry] dispatch_send failed (attempt").size(), *c.retry_warnings);
    }
    // Zero leaves this unchecked; it does not assert that the line is absent.
    if (c.retry_errors > 0) {
      EXPECT_EQ(log.lines_with("[retry] dispatch_send failed after 4 attempts").size(), c.retry_errors);
    }
    if (c.more) c.more(reply, call);
  }
}

}  // namespace
}  // namespace tarvo::llm
