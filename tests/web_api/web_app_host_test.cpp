/*
 * Checks the host object that connects the web server to the rest of the program: events emitted
 * through it reach the subscribers of a broadcast channel, conversation paths follow the signed-in
 * user, and service handles come from a replaceable slot. The host is built from those three
 * parts, and a test passes null for the storage or slot it does not use. Storage and slot are
 * shared with the test, which changes them behind the host's back and expects the next call to
 * show the change. The last test covers the emitter that puts sync summaries on the same kind of
 * channel.
 */
#include "web_api/web_app_host.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "runtime/agent/team_registries.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using runtime::agent::AgentRuntimeServices;
using runtime::agent::AgentServicesSlot;

// The members' types are the teams code's; the host only hands out handles, so each member here is a distinct
// handle that shares one owner and is never dereferenced.
template <class T>
std::shared_ptr<T> token_handle(const std::shared_ptr<int>& owner, int& tag) {
  // The aliasing constructor: get() answers the tag's address, while the count and the deleter
  // belong to the owner. Dropping the last handle therefore frees the owner's int and never runs a
  // destructor of T. The handle does not keep the tag alive, so the Tags object has to outlive the
  // comparisons.
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(&tag));
}

// Only the addresses matter, never the values: one int for each service makes a swapped getter
// visible, and a second Tags object tells a new record from the old one.
struct Tags {
  int team = 0, names = 0, inbox = 0, cancel = 0, lead = 0;
};

std::shared_ptr<const AgentRuntimeServices> services_with(const std::shared_ptr<int>& owner, Tags& t) {
  auto s = std::make_shared<AgentRuntimeServices>();
  s->team_registry = token_handle<runtime::agent::TeamRegistry>(owner, t.team);
  s->agent_names = token_handle<runtime::agent::AgentNameRegistry>(owner, t.names);
  s->inbox_registry = token_handle<runtime::agent::TeammateInboxRegistry>(owner, t.inbox);
  s->cancellation_registry = token_handle<runtime::agent::TeammateCancellationRegistry>(owner, t.cancel);
  s->lead_idle_supervisor = token_handle<runtime::agent::LeadIdleSupervisor>(owner, t.lead);
  return s;
}

// What the five getters answer, as the addresses they hold.
std::vector<const void*> getters(const WebAppHost& host) {
  // The results are dereferenced unchecked, so this is only for a slot that is not poisoned. The
  // order must match the expected lists in the test below.
  return {host.team_registry()->get(), host.agent_name_registry()->get(), host.inbox_registry()->get(),
          host.cancellation_registry()->get(), host.lead_idle_supervisor()->get()};
}

TEST(WebAppHost, EmitReachesEverySubscribedSocketOnce) {
  test::TestWebServer server;
  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto a = server.ws_connect(o);
  auto b = server.ws_connect(o);
  ASSERT_TRUE(a && b);
  // The host gets the server's own event channel, so what it emits travels through the real socket
  // route. Both sockets are connected before the first emit, because an event is not kept for
  // later subscribers.
  WebAppHost host(core(*server.api()).host_events, nullptr, nullptr);
  host.emit("turn:stage", {{"conversationId", "c-1"}, {"stage", "submitted"}});
  host.emit("marker", nullptr);
  for (auto* ws : {&*a, &*b}) {
    auto first = server.run(ws->read());
    ASSERT_TRUE(first) << first.error().full_text();
    auto frame = nlohmann::json::parse(first->data);
    EXPECT_EQ(frame.at("type"), "turn:stage");
    EXPECT_EQ(frame.at("payload"), (nlohmann::json{{"conversationId", "c-1"}, {"stage", "submitted"}}));
    // The next frame is the marker: the event came once.
    auto second = server.run(ws->read());
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(second->data).at("type"), "marker");
  }
}

TEST(WebAppHost, EmitWithoutSubscribersReturnsAndKeepsNothingForLaterOnes) {
  // The channel comes with a first receiver. Moving it into the inner scope destroys it there,
  // which leaves the channel without subscribers.
  auto [events, first] = make_host_event_broadcast();
  { auto dropped = std::move(first); }
  WebAppHost host(events, nullptr, nullptr);
  host.emit("turn:stage", {{"conversationId", "c-1"}});
  auto later = events.subscribe();
  EXPECT_FALSE(later.try_recv()) << "an event sent to nobody reached a later subscriber";
  // Shows that the later receiver does work, so the empty try_recv above was not a dead channel.
  host.emit("after", nullptr);
  auto got = later.try_recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, HostEventRecv::Kind::event);
  EXPECT_EQ(got->event->name, "after");
}

TEST(WebAppHost, ConversationFilesLieInTheSignedInUsersRoot) {
  testing::TempDir data;
  auto storage = std::make_shared<storage::CurrentUserStorage>(data.path());
  WebAppHost host(make_host_event_broadcast().first, storage, nullptr);
  const auto root = storage::user_root_dir(data.path(), storage::UserKey{7, 42});
  struct Case {
    const char* when;
    std::function<void()> step;
    std::optional<std::filesystem::path> dir, stage;
  };
  // The order counts: each step changes the one storage that the host reads, and the last case
  // needs the sign-in before it. The ASSERT inside the lambda leaves only the lambda, so the loop
  // goes on to the path checks even when the sign-in fails.
  const Case cases[] = {
      {"signed out at start", [] {}, std::nullopt, std::nullopt},
      {"signed in", [&] { ASSERT_TRUE(storage->activate(7, 42)); }, root / "conversations" / "abc",
       root / "turn_stages" / "abc.json"},
      {"signed out again", [&] { storage->deactivate(); }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    c.step();
    EXPECT_EQ(host.conversation_dir("abc"), c.dir);
    EXPECT_EQ(host.turn_stage_file("abc"), c.stage);
  }
}

TEST(WebAppHost, GettersAnswerTheCurrentRecordAndFailOnAPoisonedSlot) {
  auto owner = std::make_shared<int>(0);
  Tags first, second;
  auto slot = std::make_shared<AgentServicesSlot>(services_with(owner, first));
  WebAppHost host(make_host_event_broadcast().first, nullptr, slot);
  EXPECT_EQ(getters(host),
            (std::vector<const void*>{&first.team, &first.names, &first.inbox, &first.cancel, &first.lead}));
  // A login that switches the account replaces the record: the next call answers the new one.
  slot->replace(services_with(owner, second));
  EXPECT_EQ(getters(host), (std::vector<const void*>{&second.team, &second.names, &second.inbox,
                                                     &second.cancel, &second.lead}));

  // The exception passes through to the caller and leaves the slot poisoned: from here the getters
  // answer an error, not the second record that was valid a moment ago.
  EXPECT_THROW(slot->replace_with([]() -> std::shared_ptr<const AgentRuntimeServices> {
    throw std::runtime_error("rebuild failed");
  }),
               std::runtime_error);
  // The list holds copies of the errors, so they outlive the temporary results they are taken
  // from.
  for (const auto& failed :
       {host.team_registry().error(), host.agent_name_registry().error(), host.inbox_registry().error(),
        host.cancellation_registry().error(), host.lead_idle_supervisor().error()})
    EXPECT_EQ(failed.message(), "agent runtime services lock poisoned");
}

TEST(WebAppHost, SyncAppliedEmitterSendsTheSummaryOrNull) {
  auto [events, receiver] = make_host_event_broadcast();
  SyncAppliedEmitter emitter(events);
  server::cloud_sync::SyncCycleSummary summary;
  summary.mode = "full";
  summary.uploaded_item_count = 2;
  summary.conflict_fingerprint = "fp";
  server::cloud_sync::SyncCycleSummary broken = summary;
  // The bytes 0xFF and 0xFE never occur in UTF-8. The summary then has no JSON value, and the
  // event is still sent, with a null payload.
  broken.mode = "\xff\xfe";  // no JSON text can carry it

  struct Case {
    const server::cloud_sync::SyncCycleSummary* summary;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {&summary, *server::cloud_sync::sync_summary_value(summary)},
      {&broken, nullptr},
  };
  ASSERT_FALSE(server::cloud_sync::sync_summary_value(broken));
  for (const auto& c : cases) {
    emitter(*c.summary);
    auto got = receiver.try_recv();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->kind, HostEventRecv::Kind::event);
    EXPECT_EQ(got->event->name, "cloud-sync:applied");
    EXPECT_EQ(got->event->payload, c.payload);
    EXPECT_FALSE(receiver.try_recv()) << "one call, one event";
  }
  // The expected payload above comes from the same conversion the test relies on, so the key names
  // are pinned here by hand. A field that the test never set is left out of the object.
  EXPECT_EQ(cases[0].payload.at("uploadedItemCount"), 2);
  EXPECT_EQ(cases[0].payload.at("conflictFingerprint"), "fp");
  EXPECT_FALSE(cases[0].payload.contains("pendingChanges"));
}

}  // namespace
}  // namespace tarvo::web_api
