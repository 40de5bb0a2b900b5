#include "web_api/channels/whatsapp/whatsapp_channel.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/events.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/proxy_http_client.h"
#include "connector/im/whatsapp/proxy_transport.h"
#include "connector/im/whatsapp/stored_config.h"
#include "connector/im/whatsapp/wa_client_standin.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/whatsapp/whatsapp_pairing_poll.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/running_worker.h"
#include "web_api/channels/whatsapp/whatsapp_turn_part.h"
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"
#include "web_api/channels/whatsapp/whatsapp_inbound.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
namespace im = connector::im;
namespace wa = connector::im::whatsapp;
using runtime::events::ImPlatform;

constexpr const char* kTarget = "app_lib::web_api::channels";
constexpr ChannelStartSite kSite{connector::im::whatsapp::kWhatsappPlatform, kTarget, "WhatsApp"};

ApiResult<void> refuse(std::string message) {
  return tl::unexpected(unprocessable_error(std::move(message)));
}

fs::path data_home(const WebApiState& state) {
  return core(state).data_home ? *core(state).data_home : core(state).boot.data_home;
}

// The client's events, handled one after another in the order the client gave them.
async::Task<void> run_events(wa::WhatsAppRuntimeHandles handles, async::Receiver<wa::WaEvent> events) {
  while (auto event = co_await events.receive())
    co_await wa::handle_whatsapp_event(handles, std::move(*event));
}

Status remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

// The stored session is kept once more beside itself before the client opens it.
Status back_up_session(const fs::path& dir) {
  const fs::path db = dir / "session.db";
  std::error_code ec;
  const auto size = fs::file_size(db, ec);
  if (!ec && size > 0) {
    fs::copy_file(db, dir / "session.db.bak", fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
  }
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The pairing as the registration poll reads it, the steady clock's expiry on the wall clock.
WhatsappPairing poll_view(const wa::WhatsAppPairingState& state) {
  WhatsappPairing out;
  if (auto* qr = std::get_if<wa::pairing::Qr>(&state)) {
    out.kind = WhatsappPairing::Kind::Qr;
    out.qr_code = qr->code;
    out.expires_at =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               qr->expires_at - std::chrono::steady_clock::now());
  } else if (auto* paired = std::get_if<wa::pairing::Paired>(&state)) {
    out.kind = WhatsappPairing::Kind::Paired;
    out.jid = paired->jid;
    out.push_name = paired->push_name;
  }
  return out;
}

async::Task<WhatsappPairing> read_pairing(std::shared_ptr<wa::Locked<wa::WhatsAppPairingState>> pairing) {
  auto guard = co_await pairing->mutex.lock();
  co_return poll_view(pairing->value);
}

async::Task<void> set_pairing_source(std::shared_ptr<WebApiState> state, WhatsappPairingSource source) {
  WhatsappPairingSlot& slot = whatsapp_pairing_slot(*state);
  auto guard = co_await slot.mutex.lock();
  slot.source = std::move(source);
}

// Waits for a task of the stopping channel to end on its own (its queue closed, what is in it handed on),
// within a bound; one still busy then is cut off.
async::Task<void> hand_on_within(async::TaskHandle& task, const char* what) {
  auto ended = co_await async::with_timeout(task.join(), kWhatsappStopHandOnLimit);
  if (ended || !async::is_timeout(ended.error())) co_return;
  TLOG_WARN(kTarget, "[web-api] WhatsApp stop cut off the {} still being handed on", what);
  task.abort();
  (void)co_await task.join();
}

}  // namespace

WhatsappChannelSlots& whatsapp_channel_slots(const WebApiState& state) {
  return feature_slice<WhatsappChannelSlots>(state);
}

async::Task<void> stop_whatsapp_channel(std::shared_ptr<WebApiState> state) {
  WhatsappChannelSlots& slots = whatsapp_channel_slots(*state);
  std::optional<WhatsappWorker> worker =
      co_await take_running_worker(*slots.generation, slots.worker_mutex, slots.worker);
  if (worker) worker->stopping->store(true);
  WhatsappPairingSource none;
  co_await set_pairing_source(state, std::move(none));
  (void)co_await swap_running_connector(state, connector::im::whatsapp::kWhatsappPlatform, nullptr);
  // The client reads nothing more; the messages it had read go on to their conversations' queues, where
  // they wait for the next start, before the tables they pass through go empty.
  if (worker) {
    co_await worker->connector->end_client();
    if (worker->close_events) worker->close_events();
    co_await hand_on_within(worker->events_task, "client events");
    co_await worker->connector->close_inbound();
    co_await hand_on_within(worker->inbound_task, "inbound messages");
  }
  // The tables of the conversations this channel followed go empty, with or without a worker.
  {
    auto streamed = reply_suppression_set(state, connector::im::whatsapp::kWhatsappPlatform);
    std::lock_guard lock(streamed->mutex);
    streamed->sessions.clear();
  }
  // Every route of the platform's map names the stopped forwarding, the channel's own sender too.
  if (auto guard = slots.followed->lock()) (*guard)->clear();
  if (auto sinks = agent_slots(*state).channel_subscribers.at(connector::im::whatsapp::kWhatsappPlatform))
    sinks->clear();
  if (!worker) co_return;
  (void)co_await worker->connector->stop();
  worker->forwarding_task.abort();
  // Ended before the next start, so no old task reads the new client's messages.
  (void)co_await worker->forwarding_task.join();
}

async::Task<ApiResult<void>> start_whatsapp_channel(std::shared_ptr<WebApiState> state, bool fresh_pairing) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  const fs::path dir = im::shared::im_platform_dir(context->channels_dir, connector::im::whatsapp::kWhatsappPlatform);
  const fs::path config = dir / "config.json";
  if (!fresh_pairing) {
    auto read = [config] { return im::whatsapp::load_whatsapp_channel_config(config); };
    auto loaded = co_await async::run_blocking(std::move(read));
    if (!loaded || !*loaded || !(*loaded)->enabled) {
      const connector::im::shared::ChannelState shown =
          !loaded    ? connector::im::shared::ChannelState::ConfigError
          : !*loaded ? connector::im::shared::ChannelState::Unconfigured
                     : connector::im::shared::ChannelState::Disconnected;
      std::optional<std::string> error;
      if (!loaded) error = loaded.error().message();
      publish_channel_state(*state, *context, connector::im::whatsapp::kWhatsappPlatform, shown, error);
      if (!loaded) co_return refuse(loaded.error().message());
      if (!*loaded) co_return refuse(kWhatsappNotPairedText);
      co_return ApiResult<void>{};
    }
  }
  co_await stop_whatsapp_channel(state);

  auto prepare = [dir, fresh_pairing]() -> Status {
    if (fresh_pairing) {
      if (auto gone = remove_if_present(dir / "session.db"); !gone) return gone;
      if (auto gone = remove_if_present(dir / "config.json"); !gone) return gone;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
  };
  if (auto prepared = co_await async::run_blocking(std::move(prepare)); !prepared)
    co_return refuse(prepared.error().message());

  WhatsappChannelSlots& slots = whatsapp_channel_slots(*state);
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, *context, kSite, slots.generation, std::nullopt);

  // Only the reports of the start that made it, while that start is the current one, reach the page.
  auto connector = std::make_shared<wa::WhatsappConnector>(
      data_home(*state) / "tmp" / "whatsapp_downloads",
      generation_reporter(state, slots.generation, *context, connector::im::whatsapp::kWhatsappPlatform, generation));
  // A reply's sends are kept with its turn's queue items, so a restart can settle them from their records.
  connector->set_delivery_listener(
      [weak = std::weak_ptr<WebApiState>(state), items = std::make_shared<WhatsappSendItems>()](
          std::string session_id, im::shared::DeliveryRecord record) {
        return note_whatsapp_delivery(weak, items, std::move(session_id), std::move(record));
      });
  im::shared::ConnectorStartContext start_context;
  auto stream = co_await connector->start(std::move(start_context));
  if (!stream) co_return refuse(stream.error().display());

  // The client on the session store in the channel folder.
  auto back_up = [dir] { return back_up_session(dir); };
  if (auto backed = co_await async::run_blocking(std::move(back_up)); !backed)
    co_return refuse(backed.error().message());
  const std::string db_path = (dir / "session.db").string();
  if (!unicode::is_valid_utf8(db_path)) co_return refuse("session.db path is not valid UTF-8: " + db_path);
  auto open = [db_path] { return wa::open_sqlite_store(db_path); };
  auto store = co_await async::run_blocking(std::move(open));
  if (!store) co_return refuse(store.error().message());
  wa::ProxyWsTransportOptions transport;
  transport.trust_anchors_pem = slots.trust_anchors_pem;
  if (!transport.trust_anchors_pem) {
    auto anchors = co_await async::run_blocking([] { return wa::whatsapp_service_trust_anchors(); });
    if (!anchors) co_return refuse(anchors.error().message());
    transport.trust_anchors_pem = std::move(*anchors);
  }
  auto [event_tx, event_rx] = async::make_unbounded_channel<wa::WaEvent>();
  auto built =
      wa::StandinWaClient::builder()
          .store(*store)
          .transport_factory(std::make_shared<wa::ProxyWsTransportFactory>(
              slots.service_url.value_or(wa::whatsapp_web_socket_url()), std::move(transport)))
          .http_client(std::make_shared<wa::ProxyHttpClient>(net::HttpClient{}))
          .event_handler([tx = event_tx](wa::WaEvent event) mutable { (void)tx.try_send(std::move(event)); })
          .build();
  if (!built) co_return refuse(built.error().message());
  {
    auto guard = co_await connector->pairing_state->mutex.lock();
    connector->pairing_state->value = wa::pairing::Starting{std::chrono::steady_clock::now()};
  }
  {
    auto guard = co_await connector->client->mutex.lock();
    connector->client->value = *built;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  wa::WhatsAppRuntimeHandles handles = wa::runtime_handles(*connector, dir);
  handles.config_lock = &channel_config_lock(*state, connector::im::whatsapp::kWhatsappPlatform);
  // The conversations' events to the chats, and the chats' messages to the conversations.
  auto [reply_tx, reply_rx] = async::make_unbounded_channel<HostEvent>();
  auto streamed = reply_suppression_set(state, connector::im::whatsapp::kWhatsappPlatform);
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  WhatsappWorker worker{
      connector, async::spawn(executor, run_events(handles, std::move(event_rx))),
      async::spawn(executor, route_whatsapp_inbound(
                                 im::shared::im_sessions_path(context->channels_dir, connector::im::whatsapp::kWhatsappPlatform), state,
                                 std::move(*stream), connector, reply_tx, streamed, slots.followed, stopping)),
      async::spawn(executor, forward_whatsapp_events(std::move(reply_rx), connector, streamed,
                                                            channel_slots(*state).running_im_turns)),
      [tx = event_tx]() mutable { tx.close(); }, stopping};
  // The forwarding of this start follows the chats it takes up without a message of its own (a turn put
  // back from the queue), from the turn's first event.
  if (auto sinks = agent_slots(*state).channel_subscribers.at(connector::im::whatsapp::kWhatsappPlatform))
    sinks->set_channel_sender(reply_tx);
  {
    auto guard = co_await connector->client_task->mutex.lock();
    connector->client_task->value = (*built)->run(executor);
  }
  {
    auto guard = co_await slots.worker_mutex.lock();
    slots.worker = std::move(worker);
  }
  (void)co_await swap_running_connector(state, connector::im::whatsapp::kWhatsappPlatform, connector);
  auto pairing = connector->pairing_state;
  WhatsappPairingSource source = [pairing] { return read_pairing(pairing); };
  co_await set_pairing_source(state, std::move(source));
  co_return ApiResult<void>{};
}

async::Task<ApiResult<nlohmann::json>> begin_whatsapp_registration(std::shared_ptr<WebApiState> state) {
  ApiResult<void> started;
  {
    auto guard = co_await channel_lifecycle_lock(*state, connector::im::whatsapp::kWhatsappPlatform).lock();
    started = co_await start_whatsapp_channel(state, true);
  }
  if (!started) co_return tl::unexpected(started.error());
  co_return serialize_registration_start(whatsapp_registration_start());
}

}  // namespace tarvo::web_api
