#pragma once
// WhatsApp's registration as the channel core answers it: the start's record and the poll of the running
// runtime's pairing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "web_api/channels/channel_registration.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The pairing of the running WhatsApp runtime as the registration poll reads it.
struct WhatsappPairing {
  enum class Kind { NotConnected, Qr, Paired };
  Kind kind = Kind::NotConnected;
  std::string qr_code;                               // Qr
  std::chrono::system_clock::time_point expires_at;  // Qr
  std::string jid;                                   // Paired
  std::string push_name;                             // Paired
};
// Reads the running WhatsApp runtime's pairing.
using WhatsappPairingSource = std::function<async::Task<WhatsappPairing>()>;

// The state's slice of the running runtime's pairing: empty while the WhatsApp channel is not running.
struct WhatsappPairingSlot {
  async::AsyncMutex mutex;
  WhatsappPairingSource source;  // guarded by `mutex`
};
WhatsappPairingSlot& whatsapp_pairing_slot(const WebApiState& state);

// The running runtime's pairing: waiting with the QR JSON, expired, or success with the view.
async::Task<ApiResult<nlohmann::json>> poll_whatsapp_pairing(std::shared_ptr<WebApiState> state,
                                                             std::string device_code);
// The registration start's record: "whatsapp", 2 s, 60 s, "whatsapp_web".
RegistrationStart whatsapp_registration_start();

}  // namespace tarvo::web_api
