// Feishu replies against the loopback open platform: the answer classification, text sends and the
// CardKit streaming card with its cadence on a manual clock.
#include "connector/im/feishu/card.h"

#include <mutex>

#include "connector/im/feishu/card_stream.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/feishu_test_support.h"
#include "connector/im/feishu/open_api.h"

namespace tarvo::connector::im::feishu_test {

// Builds connectors that talk to the loopback platform and sorts the requests they make. The
// stream task runs beside the test, so tests wait for a request count before they read requests,
// and move the clock by pass() when the task sleeps.
class FeishuReplies : public FeishuStreamHarness {
 protected:
  // Two sessions are registered up front: s_private goes to the open_id ou_1 and s_group to the
  // chat_id oc_g. A send to another session finds no target.
  std::shared_ptr<FeishuConnector> make_connector() {
    FeishuConnectorOptions options;
    options.app_id = "cli_a";
    options.app_secret = "sec";
    options.api_base = platform_.api_base();
    // Replaces the real token fetch with a fixed token and a counter. The closure holds its own
    // shared pointer to the counter, so it can be called after the fixture member is gone.
    options.token = [count = token_requests_]() -> async::Task<Result<std::string>> {
      ++*count;
      co_return std::string("t-reply");
    };
    // The connector keeps a plain pointer here, so clock_ must outlive whatever still sleeps on
    // it.
    options.clock = &clock_;
    auto connector = std::make_shared<FeishuConnector>(std::move(options));
    run(connector->set_session_target("s_private", FeishuSessionTarget{"open_id", "ou_1", "ou_1", "om_1"}));
    run(connector->set_session_target("s_group", FeishuSessionTarget{"chat_id", "oc_g", "ou_2", "om_2"}));
    return connector;
  }
  shared::ConnectorResult<void> send(const std::shared_ptr<FeishuConnector>& c, std::string session,
                                     shared::OutboundMessage m) {
    // The second member of the reply target is a dummy. Where a message goes comes from the target
    // registered for the session, as the receive_id checks show.
    return run(c->send(runtime::events::ImReplyTarget{std::move(session), "ignored"}, std::move(m)));
  }
  // Throws on a body that is not JSON, which gtest reports as a failure of the running test.
  static nlohmann::json body_of(const test::TestRequest& r) { return nlohmann::json::parse(r.body); }
  // The card requests of one kind ("create", "deliver", "content", "settings").
  std::vector<test::TestRequest> card_calls(const std::string& kind) const {
    std::vector<test::TestRequest> out;
    for (auto& r : platform_.card_requests()) {
      // The first match wins. Creation and delivery are told apart by path, content by PUT with
      // its path ending, and any PATCH counts as settings. What fits none is "other", so a total
      // from the platform can be larger than the named kinds together.
      std::string k = r.method == "POST" && r.path == "/open-apis/cardkit/v1/cards" ? "create"
                      : r.path == "/open-apis/im/v1/messages"                       ? "deliver"
                      : r.method == "PUT" && r.path.ends_with("/content")           ? "content"
                      : r.method == "PATCH"                                         ? "settings"
                                                                                    : "other";
      if (k == kind) out.push_back(std::move(r));
    }
    // Requests keep the order in which the platform lists them, so back() is the latest of its
    // kind.
    return out;
  }
  // Waits until the stream task sleeps past now (its window or its gap), then moves the clock there.
  void pass(async::Duration expected) { EXPECT_EQ(advance_to_next_sleep(), expected); }

  // Shared with the token closure of each connector made by this fixture, so it counts their token
  // requests together.
  std::shared_ptr<int> token_requests_ = std::make_shared<int>(0);
};

using FeishuClassify = FeishuReplies;
using FeishuSend = FeishuReplies;
using FeishuCardStream = FeishuReplies;

namespace {

using Kind = shared::ConnectorError::Kind;

TEST_F(FeishuClassify, DecidesByTheCodeBeforeTheStatus) {
  struct Case {
    int status;
    std::string body;
    // No value means the answer is accepted, and text and chat_refuses are then not looked at.
    std::optional<Kind> kind;
    std::string text;
    bool chat_refuses = false;  // the bot is not in the chat
  };
  // The same status 401 gives Transient with code 99991663 but AuthExpired with an empty body, and
  // status 200 is still Fatal with code 99991661. Acceptance needs both sides: code 0 with status
  // 500 is refused. The code must be an integer, so "0" as a string and 1.5 fall back to the
  // general send failure.
  const std::vector<Case> cases = {
      {200, R"({"code":0})", std::nullopt, ""},
      {200, "ok", Kind::Transient, "feishu send failed: status=200 OK body=ok"},
      {401, R"({"code":99991663})", Kind::Transient,
       R"(feishu tenant_access_token expired: status=401 Unauthorized body={"code":99991663})"},
      {401, "", Kind::AuthExpired, "feishu HTTP 401: body="},
      {400, R"({"code":230005})", Kind::Transient,
       R"(feishu cardkit error code=Some(230005) status=400 Bad Request body={"code":230005})"},
      {400, R"({"code":230002})", Kind::Transient,
       R"(feishu cardkit error code=Some(230002) status=400 Bad Request body={"code":230002})", true},
      {200, R"({"code":"0"})", Kind::Transient, R"(feishu send failed: status=200 OK body={"code":"0"})"},
      {500, R"({"code":0})", Kind::Transient,
       R"(feishu send failed: status=500 Internal Server Error body={"code":0})"},
      {200, R"({"code":99991661})", Kind::Fatal,
       R"(feishu request error code=Some(99991661) status=200 OK body={"code":99991661})"},
      {200, R"({"code":99991668})", Kind::AuthExpired,
       R"(feishu token invalid: status=200 OK body={"code":99991668})"},
      {299, R"({"code":1.5})", Kind::Transient,
       R"(feishu send failed: status=299 <unknown status code> body={"code":1.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto got = classify_feishu_response(c.status, c.body);
    if (!c.kind) {
      EXPECT_TRUE(got);
      // An accepted result has no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.kind);
    EXPECT_EQ(got.error().text, c.text);
    // Kind alone does not tell these apart: 230005 and 230002 are both Transient, and just the
    // second sets the flag.
    EXPECT_EQ(got.error().chat_refuses, c.chat_refuses);
  }
}

TEST_F(FeishuSend, PostsOnePlainTextMessage) {
  auto connector = make_connector();
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::Markdown{"**你好**"}));
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::Text{"**你好**"}));
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::Text{"群里"}));
  auto sent = platform_.sent_messages();
  // Stops the test before the indexing below if a message is missing.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[1]);  // Markdown is not rendered
  // JSON objects compare without regard to member order. The content member is itself a string of
  // JSON, so it is written here as text and not as a nested object.
  EXPECT_EQ(sent[0], (nlohmann::json{{"receive_id_type", "open_id"},
                                     {"receive_id", "ou_1"},
                                     {"msg_type", "text"},
                                     {"content", R"({"text":"**你好**"})"}}));
  EXPECT_EQ(sent[2]["receive_id_type"], "chat_id");
  auto requests = platform_.http().requests();
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer t-reply");
  EXPECT_EQ(requests.back().query, "receive_id_type=chat_id");

  // A snapshot, because how many tokens the three sends above took is not the point here; the
  // refused send must add none.
  int tokens_before = *token_requests_;
  auto missing = send(connector, "s_unknown", shared::outbound::Text{"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            shared::ConnectorError::fatal("FeishuConnector::send no session target for s_unknown"));
  EXPECT_EQ(*token_requests_, tokens_before);  // refused before any token

  // The HTTP status is a success, so the refusal has to come from the code in the body.
  platform_.set_message_reply(200, R"({"code":230002,"msg":"busy"})");
  auto refused = send(connector, "s_private", shared::outbound::Text{"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Transient);
  EXPECT_EQ(connector->capabilities(),
            (shared::ImConnectorCapabilities{
                .streams_into_cards = true, .group_chats = true, .private_chats = true}));
}

// Chunks sent while the clock stands still collect into one text, and the final chunk ends the
// collecting without waiting for the batch window. That is why no pass() is needed before the
// content update: "一", "二", "三" and "" arrive as one "一二三".
TEST_F(FeishuCardStream, ThreeChunksAndAFinalMakeOneUpdateThenTheSettings) {
  auto connector = make_connector();
  for (std::string piece : {"一", "二", "三"})
    ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{piece, false}));
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{"", true}));
  ASSERT_TRUE(platform_.wait_for_card_requests(3));  // create, deliver, content
  auto create = card_calls("create");
  ASSERT_EQ(create.size(), 1u);
  // The card travels as a JSON string inside the JSON body, so it takes a second parse.
  auto card = nlohmann::json::parse(body_of(create[0])["data"].get<std::string>());
  EXPECT_EQ(body_of(create[0])["type"], "card_json");
  // Compares against the builder the connector shares with this test. The two literal checks below
  // pin values that would otherwise change on both sides unnoticed.
  EXPECT_EQ(card, feishu_streaming_card());
  EXPECT_EQ(card["config"]["streaming_config"]["print_frequency_ms"]["pc"], 20);
  // The same id appears in the path of the content update, so a rename has to reach both places or
  // updates miss the element.
  EXPECT_EQ(card["body"]["elements"][0]["element_id"], "streaming_content");
  auto deliver = card_calls("deliver");
  ASSERT_EQ(deliver.size(), 1u);
  EXPECT_EQ(deliver[0].query, "receive_id_type=open_id");
  EXPECT_EQ(body_of(deliver[0])["msg_type"], "interactive");
  // The chat message holds a reference to the created card, not the card's text; later updates go
  // to the card and leave this message as it is.
  EXPECT_EQ(nlohmann::json::parse(body_of(deliver[0])["content"].get<std::string>()),
            (nlohmann::json{{"type", "card"}, {"data", {{"card_id", "card_1"}}}}));
  auto content = card_calls("content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].path, "/open-apis/cardkit/v1/cards/card_1/elements/streaming_content/content");
  EXPECT_EQ(body_of(content[0])["content"], "一二三");
  // Content updates and settings draw from one counter per card: the text takes 1 here and the
  // settings take 2 below.
  EXPECT_EQ(body_of(content[0])["sequence"], 1);
  // The settings wait the update gap after the content update ended.
  EXPECT_TRUE(card_calls("settings").empty());
  pass(kCardUpdateGap);
  ASSERT_TRUE(platform_.wait_for_card_requests(4));
  auto settings = card_calls("settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].body, R"({"sequence":2,"settings":"{\"streaming_mode\":false}"})");
  // The answer must not also appear as a plain text message next to the card.
  for (const auto& m : platform_.sent_messages()) EXPECT_NE(m["msg_type"], "text");
}

// The platform's frequency limit (99991400) on a card's final text and on its end: both are waited out,
// seconds apart and doubling, and the card ends with its whole text rather than being given up.
TEST_F(FeishuCardStream, AFrequencyLimitOnTheFinalTextAndTheEndIsWaitedOut) {
  auto connector = make_connector();
  // The codes are used up by updates in order, content and settings alike; creation and delivery
  // do not draw from the list. The text is refused twice and then accepted, the settings are
  // refused three times, and the next try finds the list empty and goes through.
  platform_.queue_card_update_codes({99991400, 99991400, 0, 99991400, 99991400, 99991400});
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{"答", true}));
  ASSERT_TRUE(platform_.wait_for_card_requests(3));  // create, deliver, content
  // The first try is made at once, so the waits for the text are one backoff and then two.
  pass(kFinalSettingsBackoff);
  pass(kFinalSettingsBackoff * 2);
  // After the accepted text comes the normal gap, and the backoff for the settings starts again
  // from its first step instead of going on from the text's.
  pass(kCardUpdateGap);
  pass(kFinalSettingsBackoff);
  pass(kFinalSettingsBackoff * 2);
  pass(kFinalSettingsBackoff * 4);
  // One create, one delivery, three content tries and four settings tries make nine.
  ASSERT_TRUE(platform_.wait_for_card_requests(9));
  const auto content = card_calls("content");
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(body_of(content.back())["content"], "答");
  const auto settings = card_calls("settings");
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_EQ(body_of(settings.back())["settings"], R"({"streaming_mode":false})");
  // A refused try uses up its number as well: three for the content and four for the settings end
  // at 7.
  EXPECT_EQ(body_of(settings.back())["sequence"], 7);
}

// Updates carry the text so far and not the new piece: "a" with sequence 1, "abc" with 2, "abcd"
// with 3, which fails, then "abcde" with 4, and the settings with 5.
TEST_F(FeishuCardStream, BatchesKeepTheGapAndCarryTheWholeText) {
  auto connector = make_connector();
  platform_.queue_card_update_codes({0, 0, 230002});  // the third update fails (not gone)
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardChunk{"a", false}));
  // A chunk that is not final waits out the window, and only then does the content request follow
  // create and deliver.
  pass(kCardBatchWindow);
  ASSERT_TRUE(platform_.wait_for_card_requests(3));
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardChunk{"b", false}));
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardChunk{"c", false}));
  // One wait is enough for the second update: the window already covers the gap since the first,
  // so no further sleep follows.
  pass(kCardBatchWindow);
  ASSERT_TRUE(platform_.wait_for_card_requests(4));
  auto content = card_calls("content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(body_of(content[1])["content"], "abc");
  EXPECT_EQ(body_of(content[1])["sequence"], 2);
  // A different uuid marks the second update as a new one, not a repeat of the first.
  EXPECT_NE(body_of(content[0])["uuid"], body_of(content[1])["uuid"]);
  EXPECT_EQ(card_calls("create").size(), 1u);  // one card per answer
  // A failed update (not gone) is logged and the stream goes on with the whole text.
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardChunk{"d", false}));
  pass(kCardBatchWindow);
  ASSERT_TRUE(platform_.wait_for_card_requests(5));
  // The platform counts a request before the stream has handled its answer, so the log line is
  // polled for. Waiting also settles the failed update before the last chunk goes in.
  ASSERT_TRUE(test::wait_until(
      [&] { return !log_.messages_with("[feishu-cardkit] update card=card_1 seq=3 err=").empty(); }));
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardChunk{"e", true}));
  // The final chunk skips the batch window but not the gap: the failed update also counts as the
  // last one, and no time has passed since.
  pass(kCardUpdateGap);
  ASSERT_TRUE(platform_.wait_for_card_requests(6));
  // The piece "d" was in the failed update and still reaches the card, because the next update
  // carries the whole text again.
  EXPECT_EQ(body_of(card_calls("content").back())["content"], "abcde");
  EXPECT_EQ(body_of(card_calls("content").back())["sequence"], 4);
  pass(kCardUpdateGap);
  ASSERT_TRUE(platform_.wait_for_card_requests(7));
  EXPECT_EQ(body_of(card_calls("settings").at(0))["sequence"], 5);
}

TEST_F(FeishuCardStream, AFailureShowsOnlyTheFailureText) {
  auto connector = make_connector();
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{"partial", false}));
  // Create and deliver go out without a wait, while the text is still held in its batch window.
  ASSERT_TRUE(platform_.wait_for_card_requests(2));
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardFail{}));
  // The failure ends the window at once. The held text is dropped and not flushed first: there is
  // a single content update and it has sequence 1.
  ASSERT_TRUE(platform_.wait_for_card_requests(3));
  auto content = card_calls("content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(body_of(content[0])["content"], "❌ 处理失败");
  EXPECT_EQ(body_of(content[0])["sequence"], 1);
  pass(kCardUpdateGap);
  ASSERT_TRUE(platform_.wait_for_card_requests(4));
  EXPECT_EQ(body_of(card_calls("settings").at(0))["sequence"], 2);
  // Without an open card the failure marker sends nothing.
  ASSERT_TRUE(send(connector, "s_group", shared::outbound::AiCardFail{}));
  // Still the four requests of the private card: a failure does not open a card just to show
  // itself.
  EXPECT_EQ(platform_.card_requests().size(), 4u);
}

TEST_F(FeishuCardStream, AGoneCardEndsItsStreamAndTheNextChunkMakesANewCard) {
  auto connector = make_connector();
  // Unlike 230002 in the batch test above, this code means the card no longer exists, so going on
  // with the stream would be pointless.
  platform_.queue_card_update_codes({230005});
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{"x", false}));
  pass(kCardBatchWindow);
  ASSERT_TRUE(platform_.wait_for_card_requests(3));
  ASSERT_TRUE(test::wait_until([&] { return !log_.messages_with("GONE (230005)").empty(); }));
  auto streamer = run(connector->card_streamer());
  // The stream takes itself out of the map some time after the log line. A chunk sent before that
  // could still land in the ending stream's queue instead of opening a new card.
  ASSERT_TRUE(test::wait_until([&] {
    // The streamer is a parameter because a coroutine copies its parameters into its own frame,
    // while captures stay in the temporary lambda object.
    return run([](std::shared_ptr<FeishuCardStreamer> s) -> async::Task<bool> {
      // The stream task changes the map as well, so it is read under its lock.
      auto guard = co_await s->streams_mutex.lock();
      co_return s->streams.empty();
    }(streamer));
  }));
  ASSERT_TRUE(send(connector, "s_private", shared::outbound::AiCardChunk{"y", true}));
  // Three requests for the first card (create, deliver, the refused update) and three for the
  // second.
  ASSERT_TRUE(platform_.wait_for_card_requests(6));
  EXPECT_EQ(card_calls("create").size(), 2u);
  EXPECT_EQ(card_calls("content").back().path,
            "/open-apis/cardkit/v1/cards/card_2/elements/streaming_content/content");
  EXPECT_TRUE(card_calls("settings").empty());  // the gone card got none
  pass(kCardUpdateGap);                         // the new card's own settings
  ASSERT_TRUE(platform_.wait_for_card_requests(7));
  EXPECT_EQ(card_calls("settings").at(0).path, "/open-apis/cardkit/v1/cards/card_2/settings");
}

TEST_F(FeishuCardStream, AClosedQueueLeavesTheCardStreaming) {
  auto connector = make_connector();
  // The flush is started directly with a made-up card id, so there is no create or deliver and the
  // first request is the content update.
  auto streamer = run(connector->card_streamer());
  auto [tx, rx] = async::make_unbounded_channel<CardStreamMessage>();
  spawn(feishu_cardkit_flush(streamer, "s_private", "card_x", std::move(rx)));
  ASSERT_TRUE(tx.try_send(card_stream::Chunk{"only", false, {}}));
  { auto gone = std::move(tx); }
  // Destroying the sender above closes the queue. The pending text is then sent without the window
  // having passed, though its chunk was not final.
  ASSERT_TRUE(platform_.wait_for_card_requests(1));
  EXPECT_EQ(body_of(card_calls("content").at(0))["content"], "only");
  // Settings would come after a sleep of one gap, so the check below waits until nothing sleeps on
  // the clock.
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleepers() == 0; }));
  EXPECT_TRUE(card_calls("settings").empty());
}

// A card kept on file goes on above the numbers on file: before an update would pass them, the next block is
// noted (and awaited) ahead of it; its finish is noted once the chat has it.
TEST_F(FeishuCardStream, AKeptCardPutsItsNextNumbersOnFileBeforeItUsesThem) {
  auto connector = make_connector();
  auto streamer = run(connector->card_streamer());
  struct Noted {
    std::uint64_t sequence;
    bool finished;
    std::size_t requests_before;  // the card's requests the platform had by then
  };
  // The listener is called from the stream's task while the test reads the list, hence the mutex;
  // shared ownership lets the listener keep both for as long as it lives.
  auto noted = std::make_shared<std::vector<Noted>>();
  auto noted_mutex = std::make_shared<std::mutex>();
  streamer->card_listener = [this, noted, noted_mutex](std::string session, FeishuCardNote card,
                                                       bool finished) -> async::Task<void> {
    EXPECT_EQ(session, "s_private");
    EXPECT_EQ(card.card_id, "card_x");
    EXPECT_EQ(card.message_id, "om_x");
    // Nothing suspends while the lock is held, so a plain std::mutex will do inside this
    // coroutine.
    std::lock_guard lock(*noted_mutex);
    noted->push_back({card.sequence, finished, platform_.card_requests().size()});
    co_return;
  };
  auto [tx, rx] = async::make_unbounded_channel<CardStreamMessage>();
  // The start says 99 is the last number used and 100 the highest on file. The content update
  // takes 100 and needs no note. The settings need 101, which is past the file, so a new block up
  // to 100 plus kCardSequenceBlock is noted first.
  spawn(feishu_cardkit_flush(streamer, "s_private", "card_x", std::move(rx),
                             CardStreamStart{"om_x", 99, 100, true, false, {}}));
  ASSERT_TRUE(tx.try_send(card_stream::Chunk{"all of it", true, {}}));
  ASSERT_TRUE(platform_.wait_for_card_requests(1));
  EXPECT_EQ(body_of(card_calls("content").at(0))["sequence"], 100);
  pass(kCardUpdateGap);
  ASSERT_TRUE(platform_.wait_for_card_requests(2));
  EXPECT_EQ(body_of(card_calls("settings").at(0))["sequence"], 101);
  // The finish is noted after the settings request, so having seen two requests does not yet mean
  // both notes are there.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(*noted_mutex);
    return noted->size() == 2;
  }));
  std::lock_guard lock(*noted_mutex);
  EXPECT_EQ(noted->at(0).sequence, 100 + kCardSequenceBlock);
  EXPECT_FALSE(noted->at(0).finished);
  EXPECT_EQ(noted->at(0).requests_before, 1u) << "the block was noted after the update that passed it";
  EXPECT_TRUE(noted->at(1).finished);
  // Both requests had arrived by then: the finish is not noted while the settings are still to be
  // sent.
  EXPECT_EQ(noted->at(1).requests_before, 2u);
}

TEST_F(FeishuCardStream, ReadsTheCardIdOfACreateAnswer) {
  // A string is the id expected from an accepted answer; a list is the error's message followed by
  // its first cause. The id inside data wins over the one at the top level, which is used when
  // data is absent or null. An empty id is refused with the whole answer quoted.
  const std::vector<std::pair<std::string, std::variant<std::string, std::vector<std::string>>>> cases = {
      {R"({"code":0,"card_id":"top","data":{"card_id":"inner"}})", std::string("inner")},
      {R"({"code":0,"card_id":"top"})", std::string("top")},
      {R"({"code":0,"card_id":"top","data":null})", std::string("top")},
      {R"({"code":0,"data":{}})",
       std::vector<std::string>{"parse card_id from cardkit create", "cardkit create response not JSON"}},
      {R"({"code":0,"data":{"card_id":""}})",
       std::vector<std::string>{
           "parse card_id from cardkit create",
           R"(cardkit create returned empty card_id: {"code":0,"data":{"card_id":""}})"}},
      {"not json",
       std::vector<std::string>{"parse card_id from cardkit create", "cardkit create response not JSON"}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    auto got = parse_card_create_answer(body);
    // The type held by the variant picks the branch, so a case cannot expect both an id and an
    // error.
    if (auto* id = std::get_if<std::string>(&expected)) {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(*got, *id);
    } else {
      ASSERT_FALSE(got);
      const auto& chain = std::get<std::vector<std::string>>(expected);
      EXPECT_EQ(got.error().message(), chain[0]);
      EXPECT_EQ(got.error().causes().at(0), chain[1]);
    }
  }
  EXPECT_EQ(card_error_code(R"({"code":230005})"), 230005);
  EXPECT_EQ(card_error_code("<html>"), std::nullopt);
  // This is 2^64 - 1, too large for a signed 64-bit integer. It must give no code instead of
  // wrapping round to -1.
  EXPECT_EQ(card_error_code(R"({"code":18446744073709551615})"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::connector::im::feishu_test
