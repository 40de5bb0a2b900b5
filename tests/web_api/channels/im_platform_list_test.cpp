// A platform that exists only in this test, made as src/README.md says a platform is made: its identity
// (`kLoopimPlatform`, whose id text is its name in the list), its connector-side descriptor
// `loopim_platform_descriptor()` and its channel descriptor `loopim_channel_descriptor()`, named by one line
// of a list that the real list's own macros expand. The real list is a macro of a production header, so the
// test build lists its line through the registration of a test's own platform in each layer
// (add_im_platform_descriptor, add_im_channel_descriptor). The shared channel code and the records pick it
// up without naming it anywhere: its card and connection state, its stored config, its secret, its enable
// and delete, its own route, its turn hooks, its folder and a queued item from it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "connector/im/im_platform_list.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_platform_list.h"
#include "connector/im/shared/platform_descriptor.h"
#include "runtime/events/pending_item.h"
#include "support/test_home.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_descriptor.h"
#include "web_api/channels/channel_server.h"
#include "web_api/channels/im_platform.h"
#include "web_api/channels/im_turns.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

// Its identity, as connector/im/<platform>/platform_id.h gives one.
namespace tarvo::connector::im::loopim {
inline constexpr runtime::events::ImPlatform kLoopimPlatform{"loopim"};
}  // namespace tarvo::connector::im::loopim

// The test build's list: one line, whose declarations come from the real list's macros.
#define TARVO_TEST_IM_PLATFORMS(X) X(loopim)
TARVO_TEST_IM_PLATFORMS(TARVO_IM_PLATFORM_DECLARATION)
namespace tarvo::web_api {
TARVO_TEST_IM_PLATFORMS(TARVO_IM_CHANNEL_DECLARATION)
}  // namespace tarvo::web_api

// Its connector side, as connector/im/<platform>/platform.cpp gives one.
namespace tarvo::connector::im::loopim {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Its stored record is a small JSON file of its own: {"enabled": bool, "appKey": text, "secret": text}.
std::optional<json> stored(const fs::path& channels_dir) {
  const fs::path path = shared::channel_config_path(channels_dir, kLoopimPlatform);
  if (!fs::is_regular_file(path)) return std::nullopt;
  return json::parse(tarvo::testing::read_text_file(path));
}

Result<shared::ChannelStatusView> loop_status(const shared::ChannelsRoot& root, shared::ChannelState state,
                                              std::optional<std::string> last_error) {
  auto record = stored(root.channels_dir);
  if (!record) return shared::unconfigured_channel_status(kLoopimPlatform);
  return shared::configured_channel_status(
      kLoopimPlatform, (*record)["enabled"].get<bool>(), state,
      shared::channel_config_view(kLoopimPlatform, (*record)["appKey"].get<std::string>(),
                                  (*record)["secret"].get<std::string>(), "robot-1",
                                  shared::RobotCodeSource::Registration, "LOOP_MANUAL", "c", "u"),
      std::move(last_error));
}

Result<std::optional<bool>> loop_enabled(const fs::path& channels_dir) {
  auto record = stored(channels_dir);
  if (!record) return std::optional<bool>();
  return std::optional<bool>((*record)["enabled"].get<bool>());
}

Status loop_write_enabled(const fs::path& channels_dir, bool enabled) {
  auto record = stored(channels_dir);
  if (!record) return fail(shared::channel_not_configured_text(kLoopimPlatform));
  (*record)["enabled"] = enabled;
  tarvo::testing::write_text_file(shared::channel_config_path(channels_dir, kLoopimPlatform), record->dump());
  return {};
}

Result<std::string> loop_secret(const shared::ChannelsRoot& root) {
  auto record = stored(root.channels_dir);
  if (!record) return fail(shared::channel_not_configured_text(kLoopimPlatform));
  return (*record)["secret"].get<std::string>();
}

}  // namespace

shared::ImPlatformDescriptor loopim_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kLoopimPlatform;
  d.display_name = "LoopIM";
  d.card_name = "环回";
  d.store_name = "LoopIM";
  d.secret_unavailable_text = "LoopIM secret is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.formats_markdown = true,
                    .receives_files = true,
                    .private_chats = true,
                    .sign_in = shared::ImSignIn::BotToken};
  d.view_position = 100;
  d.build_status = loop_status;
  d.stored_enabled = loop_enabled;
  d.write_enabled = loop_write_enabled;
  d.reveal_secret = loop_secret;
  return d;
}

}  // namespace tarvo::connector::im::loopim

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
namespace loopim = connector::im::loopim;
using json = nlohmann::json;
using channel_fixture::ChannelServer;
using runtime::events::ImPlatform;

constexpr ImPlatform kLoop = loopim::kLoopimPlatform;

std::optional<json> stored(const fs::path& channels_dir) {
  const fs::path path = im::shared::channel_config_path(channels_dir, kLoop);
  if (!fs::is_regular_file(path)) return std::nullopt;
  return json::parse(tarvo::testing::read_text_file(path));
}

// What its lifecycle was asked to do.
struct Calls {
  int starts = 0;
  int stops = 0;
};
Calls& calls() {
  static Calls c;
  return c;
}

async::Task<net::ServerResponse> get_loop_ping(std::shared_ptr<WebServerState> state,
                                               net::ServerRequest request) {
  co_return api_json_response(*state, request.headers, ApiResult<json>(json("pong")));
}

void register_loop_routes(V1Router& table) {
  table.path("/channels/loopim/ping", {api("GET", "get_channels_loopim_ping", get_loop_ping)});
}

}  // namespace
}  // namespace tarvo::web_api::test

// Its channel side, as web_api/channels/<platform>/<platform>_descriptor.cpp gives one.
namespace tarvo::web_api {

ImChannelDescriptor loopim_channel_descriptor() {
  ImChannelDescriptor w;
  w.platform = connector::im::loopim::kLoopimPlatform;
  // Its start reports it connected, as a connector's first state would.
  w.lifecycle.start = [](std::shared_ptr<WebApiState> state) -> async::Task<ApiResult<void>> {
    ++test::calls().starts;
    if (auto context = im_channels_context(*state))
      publish_channel_state(*state, *context, connector::im::loopim::kLoopimPlatform,
                            connector::im::shared::ChannelState::Connected, std::nullopt);
    co_return ApiResult<void>{};
  };
  w.lifecycle.stop = [](std::shared_ptr<WebApiState>) -> async::Task<void> {
    ++test::calls().stops;
    co_return;
  };
  w.register_routes = test::register_loop_routes;
  // Its own turns hold the conversation "loop-held" (a platform that runs turns outside the road).
  w.turn_hooks.holds_session = [](std::shared_ptr<WebApiState>, std::string session_id) -> async::Task<bool> {
    co_return session_id == "loop-held";
  };
  w.conversations_unavailable_text = "LoopIM 会话状态不可用";
  w.conversations_read_position = 100;
  return w;
}

}  // namespace tarvo::web_api

namespace tarvo::web_api::test {
namespace {

// Lists the test platform for one test, from the test build's list: added before the server's state is
// made, taken off after.
class LoopPlatformListed {
 public:
  LoopPlatformListed() {
    for (auto& d :
         std::vector<im::shared::ImPlatformDescriptor>{TARVO_TEST_IM_PLATFORMS(TARVO_IM_PLATFORM_DESCRIPTOR)})
      im::shared::add_im_platform_descriptor(std::move(d));
    for (auto& w : std::vector<ImChannelDescriptor>{TARVO_TEST_IM_PLATFORMS(TARVO_IM_CHANNEL_DESCRIPTOR)})
      add_im_channel_descriptor(std::move(w));
    calls() = {};
  }
  ~LoopPlatformListed() {
    remove_im_channel_descriptor(kLoop);
    im::shared::remove_im_platform_descriptor(kLoop);
  }
};

TEST(ImPlatformList, ATestPlatformAddedOnceIsServedByTheSharedChannelRoutes) {
  LoopPlatformListed listed;
  ChannelServer server;

  // Its card comes last in GET /channels, unconfigured, one card for each listed platform.
  auto all = server.get("/channels");
  ASSERT_EQ(all.status, 200) << all.text;
  ASSERT_EQ(all.body().size(), im::shared::im_platforms().size());
  EXPECT_EQ(all.body().back()["platform"], "loopim");
  EXPECT_EQ(all.body().back()["configured"], false);
  // With what a page that has no code of it draws it by: its name, its secret's button and its
  // registration dialog.
  EXPECT_EQ(all.body().back()["displayName"], "环回");
  EXPECT_EQ(all.body().back()["revealsSecret"], true);
  EXPECT_EQ(all.body().back()["registersByCode"], true);
  EXPECT_EQ(parse_im_platform(" LoopIM "), kLoop);
  for (std::string_view id : {TARVO_TEST_IM_PLATFORMS(TARVO_IM_PLATFORM_ID)}) EXPECT_EQ(id, kLoop.id());

  // Its stored record, in its own folder, makes the card; the secret is masked there and revealed on ask.
  EXPECT_EQ(im::shared::channel_config_path(server.channels(), kLoop),
            server.channels() / "loopim" / "config.json");
  tarvo::testing::write_text_file(server.channels() / "loopim" / "config.json",
                                  R"({"enabled":false,"appKey":"app-7","secret":"loop-secret-1234"})");
  auto card = server.get("/channels/loopim");
  ASSERT_EQ(card.status, 200) << card.text;
  EXPECT_EQ(card.body()["configured"], true);
  EXPECT_EQ(card.body()["enabled"], false);
  EXPECT_EQ(card.body()["config"]["appKey"], "app-7");
  EXPECT_EQ(card.body()["config"]["appSecretMasked"], im::shared::mask_channel_secret("loop-secret-1234"));
  auto secret = server.call(net::HttpMethod::post, "/channels/loopim/secret/reveal");
  ASSERT_EQ(secret.status, 200) << secret.text;
  EXPECT_EQ(secret.body(), "loop-secret-1234");

  // Enabling writes its flag through its descriptor and starts it through its lifecycle; the state its
  // start reports is on its card.
  EXPECT_EQ(card.body()["connection"], "disconnected");
  auto enabled = server.call(net::HttpMethod::patch, "/channels/loopim/enabled", R"({"enabled":true})");
  ASSERT_EQ(enabled.status, 200) << enabled.text;
  EXPECT_EQ((*stored(server.channels()))["enabled"], true);
  EXPECT_EQ(calls().starts, 1);
  auto connected = server.get("/channels/loopim");
  ASSERT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(connected.body()["connection"], "connected");

  // The road into runs asks its turn hooks whether a conversation is occupied.
  EXPECT_TRUE(server.run(im_conversation_occupied(server.api_ptr(), "loop-held")));
  EXPECT_FALSE(server.run(im_conversation_occupied(server.api_ptr(), "loop-free")));

  // Its own route is bound with the channel routes.
  auto ping = server.get("/channels/loopim/ping");
  ASSERT_EQ(ping.status, 200) << ping.text;
  EXPECT_EQ(ping.body(), "pong");

  // Deleting stops it and removes its file only.
  auto deleted = server.call(net::HttpMethod::del, "/channels/loopim");
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(deleted.body()["configured"], false);
  EXPECT_EQ(calls().stops, 1);
  EXPECT_FALSE(fs::exists(server.channels() / "loopim" / "config.json"));
  EXPECT_TRUE(fs::is_directory(server.channels() / "loopim"));
}

// Every listed platform is named for the page in GET /channels by its own descriptor: a platform added
// without a name would get a card with an empty heading.
TEST(ImPlatformList, EveryListedPlatformIsNamedForThePageByItsDescriptor) {
  LoopPlatformListed listed;
  ChannelServer server;
  auto all = server.get("/channels");
  ASSERT_EQ(all.status, 200) << all.text;
  ASSERT_EQ(all.body().size(), im::shared::im_platforms().size());
  for (const json& view : all.body()) {
    auto platform = parse_im_platform(view["platform"].get<std::string>());
    ASSERT_TRUE(platform) << view.dump();
    const char* name = im::shared::im_platform_descriptor(*platform).card_name;
    EXPECT_NE(std::string(name), "") << platform->id();
    EXPECT_EQ(view["displayName"], name) << platform->id();
  }
}

// The two lists agree, platform for platform; a platform on one side only, or with two channel
// descriptors, is named.
TEST(ImPlatformList, EveryListedPlatformHasExactlyOneChannelDescriptorAndTheReverse) {
  EXPECT_EQ(im_channel_list_mismatch(), std::nullopt);
  EXPECT_EQ(im_channel_descriptors().size(), im::shared::im_platforms().size());
  for (std::size_t i = 0; i < im_channel_descriptors().size(); ++i)
    EXPECT_EQ(im_channel_descriptors()[i].platform, im::shared::im_platforms()[i]) << "in the platforms' order";

  struct Case {
    const char* what;
    bool on_connector_side;
    int channel_descriptors;
    std::optional<std::string> mismatch;
  };
  const Case cases[] = {
      {"both sides", true, 1, std::nullopt},
      {"no channel descriptor", true, 0, "loopim has 0 channel descriptors, not one"},
      {"two channel descriptors", true, 2, "loopim has 2 channel descriptors, not one"},
      {"channel side only", false, 1, "loopim has a channel descriptor but is no listed platform"},
  };
  for (const Case& c : cases) {
    if (c.on_connector_side) {
      im::shared::ImPlatformDescriptor d;
      d.platform = kLoop;
      im::shared::add_im_platform_descriptor(d);
    }
    for (int i = 0; i < c.channel_descriptors; ++i) {
      ImChannelDescriptor w;
      w.platform = kLoop;
      add_im_channel_descriptor(w);
    }
    EXPECT_EQ(im_channel_list_mismatch(), c.mismatch) << c.what;
    remove_im_channel_descriptor(kLoop);
    if (c.on_connector_side) im::shared::remove_im_platform_descriptor(kLoop);
  }
  EXPECT_EQ(im_channel_list_mismatch(), std::nullopt);
}

TEST(ImPlatformList, AQueuedItemFromATestPlatformKeepsItsIdTextAndAnIdNobodyListsIsRefused) {
  const json item = {{"id", "p-1"},
                     {"text", "hello"},
                     {"source", "im-loopim"},
                     {"receivedAt", "2024-05-06T07:08:09+00:00"},
                     {"origin",
                      {{"im",
                        {{"platform", "loopim"},
                         {"external_conversation_key", "k"},
                         {"sender_id", nullptr},
                         {"sender_label", nullptr},
                         {"account_id", nullptr},
                         {"thread_id", nullptr}}}}}};
  EXPECT_FALSE(runtime::events::read_pending_item(item)) << "not listed yet";
  {
    LoopPlatformListed listed;
    auto read = runtime::events::read_pending_item(item);
    ASSERT_TRUE(read) << read.error().full_text();
    auto* origin = std::get_if<runtime::events::turn_origin::Im>(&read->origin);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->platform, kLoop);
    EXPECT_EQ(read->source, runtime::events::PendingSource::im(kLoop));
    EXPECT_EQ(runtime::events::serialize_pending_item(*read)["source"], "im-loopim");
    EXPECT_EQ(runtime::events::serialize_pending_item(*read)["origin"]["im"]["platform"], "loopim");
  }
  EXPECT_FALSE(runtime::events::read_pending_item(item)) << "taken off again";
}

}  // namespace
}  // namespace tarvo::web_api::test

#undef TARVO_TEST_IM_PLATFORMS
