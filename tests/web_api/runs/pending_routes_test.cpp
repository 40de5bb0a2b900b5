/*
 * Checks the route that lists a conversation's pending items, against a server whose state holds a
 * queue prepared by the test. Items go in through the harness, `serving` hands that same queue to
 * the server in a bootstrap hook, and the HTTP answers are compared with the queue's own snapshot.
 * Field checks on the parsed answer then pin down the JSON names and values. A second test starts
 * the server without this hook and expects an empty list.
 */
#include "web_api/runs/pending_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/im/wechat/platform_id.h"
#include "runtime/pending/pending_queue_fixture.h"
#include "web_api/api_core.h"
#include "web_api/runs/run_slots.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
using runtime::pending_test::FakeDispatcher;
using runtime::pending_test::item;
using runtime::pending_test::PendingHome;
using runtime::pending_test::QueueHarness;

// The server's application state holds the queue of `harness`.
TestServerOptions serving(std::shared_ptr<runtime::pending::PendingQueueManager> queue) {
  TestServerOptions options;
  // The hook outlives this call, so it captures the shared pointer by value and keeps the queue
  // alive with it.
  options.hooks.bootstrap = [queue](
                                std::shared_ptr<SavePathGrants>,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    auto api = make_web_api_state(WebApiBootstrap{}, std::move(events));
    // Set before the state is returned, so the server never receives a state that lacks the queue.
    run_slots(*api).pending_queue = queue;
    co_return api;
  };
  return options;
}

TEST(PendingItemsRoute, AnswersTheQueueOldestFirstAfterTheOriginCheck) {
  PendingHome home;
  QueueHarness h(home);
  // Nothing in the test ends this run or kicks c1, so its three items are still waiting when the
  // requests arrive.
  h.begin_run("c1");
  // An item from a chat platform sits between two app items, so one answer shows both forms and
  // the order.
  runtime::events::PendingItem im = item("i2");
  im.source = runtime::events::PendingSource::im(connector::im::wechat::kWechatPlatform);
  im.sender_nick = "Li";
  im.origin = runtime::events::turn_origin::Im{connector::im::wechat::kWechatPlatform, "room", "u1", std::nullopt, "acc", std::nullopt};
  im.output_binding = runtime::pending_test::im_binding();
  im.attachments = {runtime::events::PendingAttachment{"f", "/a/b.png", "image/png", 7, std::nullopt}};
  for (const auto& i : {item("i1"), im, item("i3")}) ASSERT_TRUE(h.enqueue("c1", i));
  // A conversation whose queue has been drained.
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  h.begin_run("c2");
  ASSERT_TRUE(h.enqueue("c2", item("d1")));
  h.end_run("c2");
  h.queue().kick_pending_session("c2");
  // c2 must be empty before the server is asked, so the test waits for the drain event rather than
  // relying on the kick having finished.
  h.wait_events<runtime::events::event::PendingDrained>(1);

  TestWebServer server(serving(h.queue_ptr()));
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // Taken once, before any request, and compared as text, so each accepted read of c1 must give
  // the same bytes.
  const std::string three = runtime::events::serialize_PendingItems(h.queue().pending_items_snapshot("c1")).dump();
  // A drained queue and a conversation that was never queued both answer 200 with an empty list,
  // while a foreign Origin gets 403 even though c1 has items.
  const Case cases[] = {
      {"/api/v1/conversations/c1/pending-items", {}, 200, three},
      {"/api/v1/conversations/c1/pending-items", {{"Origin", "http://127.0.0.1:5173"}}, 200, three},
      {"/api/v1/conversations/c2/pending-items", {}, 200, "[]"},
      {"/api/v1/conversations/any/pending-items", {}, 200, "[]"},
      {"/api/v1/conversations/c1/pending-items", {{"Origin", "http://evil.example"}}, 403,
       R"({"error":"origin forbidden"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + (c.headers.empty() ? "" : c.headers[0].second));
    auto answer = server.get(c.path, c.headers);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.text(), c.body);
  }

  auto listed = json::parse(server.get("/api/v1/conversations/c1/pending-items").text());
  // Stops the test here on a wrong count, before the entries are indexed.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "i1");
  EXPECT_EQ(listed[0]["origin"], "app");
  EXPECT_EQ(listed[0]["outputBinding"], "appOnly");
  EXPECT_EQ(listed[0]["permissionMode"], "default");
  EXPECT_EQ(listed[0]["attachments"], json::array());
  // An unset nick leaves its key out, whereas an item without attachments still carries an empty
  // array.
  EXPECT_FALSE(listed[0].contains("senderNick"));
  EXPECT_EQ(listed[1]["source"], "im-wechat");
  EXPECT_EQ(listed[1]["origin"]["im"]["sender_label"], nullptr);
  EXPECT_EQ(listed[1]["outputBinding"]["im"]["target"]["externalConversationKey"], "chat-1");
  // The whole object is compared, so an extra key for the attachment's unset last member would
  // fail too.
  EXPECT_EQ(listed[1]["attachments"][0], (json{{"id", "f"}, {"filePath", "/a/b.png"}, {"mime", "image/png"}, {"sizeBytes", 7}}));
  // Keys are written in ascending order.
  const std::string first = listed[0].dump();
  EXPECT_LT(first.find("\"attachments\""), first.find("\"id\""));
  EXPECT_LT(first.find("\"outputBinding\""), first.find("\"text\""));
  EXPECT_EQ(server.get("/api/v1/conversations/c1/pending-items").text(), three) << "reading changes nothing";
}

TEST(PendingItemsRoute, WithoutAnInstalledQueueNothingIsPending) {
  TestWebServer server;
  auto answer = server.get("/api/v1/conversations/any/pending-items");
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.text(), "[]");
  // Restoring must also succeed when no queue was installed.
  EXPECT_TRUE(server.run(restore_web_pending_queue(server.api())));
}

}  // namespace
}  // namespace tarvo::web_api::test
