// DingTalk app registration against a loopback registration API: the base address setting, the init and
// begin calls with their refusals and defaults, the fallback verification link, and polls with their
// states, texts and log lines.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/dingtalk/registration.h"
#include "connector/im/feishu/registration.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::connector::im_test {
namespace {

namespace dingtalk = tarvo::connector::im::dingtalk;
using dingtalk::RegistrationPollState;

// The registration API with one scripted answer per call.
class RegistrationApi {
 public:
  // Every route shares one handler shape that looks its answer up when the request arrives, so a
  // test can change an answer after the server is set up. The init and begin calls start with good
  // answers. The poll call has none, so a test scripts it before polling.
  RegistrationApi() {
    for (const char* call : {"init", "begin", "poll"})
      server.route("POST", std::string("/base/app/registration/") + call,
                   [this, call = std::string(call)](const test::TestRequest&, test::TestExchange& ex) {
                     // The reference taken below points into the map, so the lock is held until
                     // the answer has been sent; script() may be replacing the same entry from the
                     // test's thread.
                     std::lock_guard lock(mutex);
                     // Indexing inserts a missing entry, so a call without a script would answer
                     // with status 0 and an empty body.
                     auto& [status, body] = answers[call];
                     ex.respond(status, body);
                   });
    script("init", 200, R"({"errcode":0,"nonce":"n-1"})");
    script(
        "begin", 200,
        R"({"errcode":0,"device_code":"dc-1","user_code":"AB CD","verification_uri":"https://v/","interval":5,)"
        R"("expires_in":600,"verification_uri_complete":"https://v/?c"})");
  }
  // Replaces the whole answer for the call. It stays in force for later requests until it is
  // scripted again.
  void script(const std::string& call, int status, std::string body) {
    std::lock_guard lock(mutex);
    answers[call] = {status, std::move(body)};
  }
  // The base has a path of its own, so requests reach the routes above only if the client appends
  // its path to the base instead of replacing it.
  std::string base() const { return server.url("/base"); }

  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> answers;
  // Declared last and therefore destroyed first, while the mutex and the answers its handlers use
  // still exist.
  test::HttpTestServer server;
};

class DingtalkRegistration : public tarvo::testing::FreshHomeTest {
 protected:
  // The address has to be in place before a test starts a registration call. It is set through a
  // free function, so it is not tied to this fixture's lifetime and TearDown has to replace it.
  void SetUp() override {
    FreshHomeTest::SetUp();
    dingtalk::set_dingtalk_registration_base_url(api.base());
    runtime_.start();
  }
  // The runtime stops before the address is changed, so no task of the test still runs on it when
  // the loopback base is taken away.
  void TearDown() override {
    runtime_.stop();
    dingtalk::set_dingtalk_registration_base_url("");
    FreshHomeTest::TearDown();
  }
  // Blocks the test's thread until the task is done. The result travels in an optional because T
  // need not be default constructible, while std::optional<T> is. The task is a parameter of the
  // lambda and not a capture, so it lives in the coroutine's own frame.
  template <class T>
  T run(async::Task<T> task) {
    auto boxed = async::block_on(runtime_.executor(), [](async::Task<T> t) -> async::Task<std::optional<T>> {
      co_return co_await std::move(t);
    }(std::move(task)));
    // The coroutine returns a value into the optional, so it is filled here and can be moved out
    // without a check.
    return std::move(*boxed);
  }

  RegistrationApi api;
  async::Runtime runtime_{test::checked_runtime_options()};
};

// Follows one good registration from init to begin, then swaps the begin answer to see what is
// filled in for missing members.
TEST_F(DingtalkRegistration, BeginSendsTheNonceAndFillsDefaults) {
  auto start = run(dingtalk::begin_dingtalk_registration());
  ASSERT_TRUE(start) << start.error().full_text();
  EXPECT_EQ(start->device_code, "dc-1");
  EXPECT_EQ(start->user_code, "AB CD");
  // 5 and 600 are the scripted values. They differ from the fallbacks in the table below, so a
  // default slipping in here would show.
  EXPECT_EQ(start->interval_seconds, 5u);
  EXPECT_EQ(start->expires_in_seconds, 600u);
  EXPECT_EQ(start->source, "RERI_ROVE");
  const auto requests = api.server.requests();
  // Exactly two requests in this order: begin needs the nonce that init's answer carries, and n-1
  // turns up again in the second body.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.at(0).path, "/base/app/registration/init");
  EXPECT_EQ(requests.at(0).body, R"({"source":"RERI_ROVE"})");
  EXPECT_EQ(requests.at(1).body, R"({"nonce":"n-1","source":"RERI_ROVE"})");

  // One row per begin answer that leaves members out or sends zero, with the values the caller
  // should see.
  struct Case {
    const char* what;
    std::string begin;
    std::uint64_t interval;
    std::uint64_t expires;
    std::string uri;
    std::string complete;
  };
  const std::string page = dingtalk::dingtalk_registration_page();
  // An interval of 0 is raised to 1, while a missing one becomes 2. A missing lifetime becomes
  // 7200, but a lifetime of 0 is kept as 0. Without a link in the answer both addresses are built
  // from the page, with the user code percent-encoded byte by byte: "a b/ü" gives a%20b%2F%C3%BC,
  // the last letter being two UTF-8 bytes.
  const Case cases[] = {
      {"interval 0, no lifetime", R"({"errcode":0,"device_code":"d","user_code":"u","interval":0})", 1, 7200,
       page, page + "?user_code=u&source=RERI_ROVE"},
      {"no interval", R"({"errcode":0,"device_code":"d","user_code":"a b/ü","expires_in":0})", 2, 0, page,
       page + "?user_code=a%20b%2F%C3%BC&source=RERI_ROVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.script("begin", 200, c.begin);
    auto got = run(dingtalk::begin_dingtalk_registration());
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->interval_seconds, c.interval);
    EXPECT_EQ(got->expires_in_seconds, c.expires);
    EXPECT_EQ(got->verification_uri, c.uri);
    EXPECT_EQ(got->verification_uri_complete, c.complete);
  }
}

// Breaks one call per row and expects the whole begin to fail with an error naming the step that
// failed.
TEST_F(DingtalkRegistration, BeginRefusals) {
  struct Case {
    const char* what;
    const char* call;
    int status;
    std::string body;
    std::string error;
  };
  // A nonce of spaces counts as missing, as does an empty user code. A missing errcode is a parse
  // failure and not a success. An interval of -5 or 2.5 fails the whole answer, although a missing
  // interval would have been given a default.
  const Case cases[] = {
      {"blank nonce", "init", 200, R"({"errcode":0,"nonce":"  "})",
       "DingTalk registration init response missing nonce"},
      {"no errcode", "init", 200, R"({"nonce":"n"})", "Failed to parse DingTalk registration init response"},
      {"not an object", "init", 200, "[1]", "Failed to parse DingTalk registration init response"},
      {"refused without message", "init", 200, R"({"errcode":40001})",
       "DingTalk registration init failed: unknown error (errcode=40001)"},
      {"init HTTP", "init", 502, "gw", "DingTalk registration init HTTP 502 Bad Gateway: gw"},
      {"negative interval", "begin", 200, R"({"errcode":0,"device_code":"d","user_code":"u","interval":-5})",
       "Failed to parse DingTalk registration begin response"},
      {"fractional interval", "begin", 200,
       R"({"errcode":0,"device_code":"d","user_code":"u","interval":2.5})",
       "Failed to parse DingTalk registration begin response"},
      {"empty user code", "begin", 200, R"({"errcode":0,"device_code":"d","user_code":""})",
       "DingTalk registration begin response missing user_code"},
      {"no device code", "begin", 200, R"({"errcode":0,"user_code":"u"})",
       "DingTalk registration begin response missing device_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier row may have left init broken, and the begin rows are reached only through a
    // working init. The row's own answer is scripted afterwards so that it wins when the row is
    // about init.
    api.script("init", 200, R"({"errcode":0,"nonce":"n-1"})");
    api.script(c.call, c.status, c.body);
    auto got = run(dingtalk::begin_dingtalk_registration());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(DingtalkRegistration, PollStatesTextsAndLogLines) {
  testing::ProcessLog log("app_lib::connector::im::dingtalk");
  // The padded status must still be read as waiting, so the text is trimmed before it is compared.
  api.script("poll", 200, R"({"errcode":0,"status":" waiting "})");
  // Three equal polls check that a repeated state is logged once, not once per poll.
  for (int i = 0; i < 3; ++i) {
    // The spaces around the device code are dropped before sending; the request body below carries
    // plain abc.
    auto got = run(dingtalk::dingtalk_register_app("  abc "));
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->state, RegistrationPollState::Waiting);
  }
  EXPECT_EQ(log.messages_with("stage=poll observed").size(), 1u) << "one line for three waiting polls";
  EXPECT_EQ(api.server.requests().back().body, R"({"device_code":"abc","source":"RERI_ROVE"})");
  // Log lines name the session by this short id derived from the trimmed device code. The fixed
  // value pins the derivation, so a change to it fails here.
  const std::string id = dingtalk::registration_log_id("abc");
  EXPECT_EQ(id, "895a251d");
  EXPECT_FALSE(log.messages_with("session=" + id + " state=waiting").empty());

  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<RegistrationPollState> state;  // none: an error
    std::string text;                            // the error, or a log line part
  };
  // The rows all poll for abc, one after another. Statuses come in lower and upper case. The two
  // Unknown rows follow each other with different raw texts, and each still gets its own log line.
  // A number for agent_id fails the whole answer.
  const Case cases[] = {
      {"success without a secret", 200,
       R"({"errcode":0,"status":"SUCCESS","client_id":"cid","client_secret":"","corp_id":"c","user_id":"u"})",
       RegistrationPollState::Success, "client_id_present=true client_secret_present=false"},
      {"fail", 200, R"({"errcode":0,"status":"fail","fail_reason":"denied"})", RegistrationPollState::Fail,
       "state=fail fail_reason=denied"},
      {"expired", 200, R"({"errcode":0,"status":"EXPIRED"})", RegistrationPollState::Expired,
       "state=expired"},
      {"done", 200, R"({"errcode":0,"status":"DONE"})", RegistrationPollState::Unknown,
       R"(raw_status="DONE")"},
      {"no status", 200, R"({"errcode":0})", RegistrationPollState::Unknown, R"(raw_status="")"},
      {"agent id a number", 200, R"({"errcode":0,"status":"SUCCESS","agent_id":5})", std::nullopt,
       "Failed to parse DingTalk registration poll response"},
      {"server error", 500, "oops", std::nullopt,
       "DingTalk registration poll HTTP 500 Internal Server Error: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.script("poll", c.status, c.body);
    // Drops the lines of the earlier rows, so the count of one below belongs to this poll.
    log.clear();
    auto got = run(dingtalk::dingtalk_register_app("abc"));
    // Rows without a state expect an error, and their text is compared with the whole message
    // instead of being looked up in the log.
    if (!c.state) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->state, *c.state);
    EXPECT_EQ(log.messages_with(c.text).size(), 1u);
    if (*c.state == RegistrationPollState::Success) {
      EXPECT_EQ(got->client_id, std::optional<std::string>("cid"));
      // The empty secret in the answer is reported as absent, yet the state stays Success, so a
      // caller has to check the credentials as well as the state.
      EXPECT_FALSE(got->client_secret);
      EXPECT_TRUE(log.messages_with("cid").empty()) << "credentials are never logged";
    }
  }

  // Taken before the blank poll so that the last check can show the refusal came without a request
  // being sent.
  const std::size_t before = api.server.requests().size();
  auto blank = run(dingtalk::dingtalk_register_app("   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "device_code is required");
  EXPECT_EQ(api.server.requests().size(), before);
}

// Letters, digits, "-", ".", "_" and "~" stay as they are in the link. The source is trimmed, and
// one made of spaces is treated like none: its parameter is left out altogether.
TEST_F(DingtalkRegistration, VerificationLinkAndBaseAddress) {
  const std::string page = dingtalk::dingtalk_registration_page();
  EXPECT_EQ(im::feishu::registration_verification_url("A-b.c_~", std::string_view("  RERI_ROVE ")),
            page + "?user_code=A-b.c_~&source=RERI_ROVE");
  EXPECT_EQ(im::feishu::registration_verification_url("x", std::string_view("   ")), page + "?user_code=x");
  EXPECT_EQ(im::feishu::registration_verification_url("x", std::nullopt), page + "?user_code=x");
}

// Without threads of its own, so the variable can be set.
class DingtalkRegistrationBase : public tarvo::testing::FreshHomeTest {};

TEST_F(DingtalkRegistrationBase, VariableIsTrimmedAndBlankMeansTheDefault) {
  struct Case {
    const char* value;
    std::string base;
  };
  // Outer spaces go first, then the trailing slashes, both of them in the first row. A lone "/"
  // has nothing left after that and falls back to the default, just like a blank value.
  const Case cases[] = {
      {"  https://reg.example/api//  ", "https://reg.example/api"},
      {"/", dingtalk::kDefaultRegistrationBaseUrl},
      {"   ", dingtalk::kDefaultRegistrationBaseUrl},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row reads the address under its own value.
    tarvo::testing::ScopedEnv env("DINGTALK_REGISTRATION_BASE_URL", c.value);
    EXPECT_EQ(dingtalk::dingtalk_registration_base_url(), c.base) << c.value;
  }
}

}  // namespace
}  // namespace tarvo::connector::im_test
