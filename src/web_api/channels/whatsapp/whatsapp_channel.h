#pragma once
// The WhatsApp channel of the signed-in user: start (a new pairing or the stored session), stop and
// restore, and the registration that pairs by QR code. One client per channel folder: starts and stops are
// serialised by the platform's lifecycle lock, and every start and stop moves the generation on, so the
// state reports of a stopped client reach nobody.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"
#include "web_api/http/api_error.h"

namespace tarvo::connector::im::whatsapp {
class WhatsappConnector;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kWhatsappNotPairedText = "WhatsApp 尚未完成扫码配对";

struct WhatsappWorker {
  std::shared_ptr<connector::im::whatsapp::WhatsappConnector> connector;
  async::TaskHandle events_task;
  async::TaskHandle inbound_task;
  async::TaskHandle forwarding_task;
  // Ends the client's event queue once the client has ended: the events task hands on what is in it.
  std::function<void()> close_events;
  // Set as the stop begins: what the client read meanwhile waits on file for the next start.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

// How long a stop waits for the messages the client had read to reach their conversations' queues (a media
// download in between, say) before it cuts them off.
inline constexpr std::chrono::seconds kWhatsappStopHandOnLimit{10};

struct WhatsappChannelSlots {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex worker_mutex;
  std::optional<WhatsappWorker> worker;  // guarded by `worker_mutex`
  // The conversations whose events the running channel follows; stop takes them all back.
  std::shared_ptr<WhatsappStreamedSessions> followed = std::make_shared<WhatsappStreamedSessions>();
  // The trust anchors of the service's TLS (PEM); none: the roots built into the program. Set by tests.
  std::optional<std::string> trust_anchors_pem;
  // The service's chat socket; none: whatsapp_web_socket_url(). Set by tests.
  std::optional<std::string> service_url;
};
WhatsappChannelSlots& whatsapp_channel_slots(const WebApiState& state);

// `fresh_pairing`: the stored session and configuration are discarded first and the client starts unpaired.
// Called with the WhatsApp lifecycle lock held.
async::Task<ApiResult<void>> start_whatsapp_channel(std::shared_ptr<WebApiState> state, bool fresh_pairing);
async::Task<void> stop_whatsapp_channel(std::shared_ptr<WebApiState> state);
// The registration start: a fresh pairing under the lifecycle lock, then the fixed start record.
async::Task<ApiResult<nlohmann::json>> begin_whatsapp_registration(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
