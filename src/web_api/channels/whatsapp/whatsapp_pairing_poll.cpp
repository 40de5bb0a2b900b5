/*
 * Answers the registration poll for WhatsApp from the pairing source kept in the state's slot. The
 * poll copies that source under the slot's mutex, asks it for the current pairing and turns the
 * result into one registration status, serialized as JSON.
 */
#include "web_api/channels/whatsapp/whatsapp_pairing_poll.h"

#include <chrono>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "connector/im/whatsapp/platform_id.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"

namespace tarvo::web_api {
namespace {

using runtime::events::ImPlatform;
using Answer = ApiResult<nlohmann::json>;

}  // namespace

RegistrationStart whatsapp_registration_start() { return {"whatsapp", "", "", "", 2, 60, "whatsapp_web"}; }

WhatsappPairingSlot& whatsapp_pairing_slot(const WebApiState& state) {
  return feature_slice<WhatsappPairingSlot>(state);
}

async::Task<Answer> poll_whatsapp_pairing(std::shared_ptr<WebApiState> state, std::string) {
  WhatsappPairingSlot& slot = whatsapp_pairing_slot(*state);
  WhatsappPairingSource running;
  {
    // The mutex covers just the copy and is free again before the source is awaited, so a slow
    // pairing read does not hold up whoever needs the slot.
    auto guard = co_await slot.mutex.lock();
    running = slot.source;
  }
  if (!running) co_return refuse_registration("WhatsApp 后台服务未启动");
  WhatsappPairing pairing = co_await running();
  RegistrationPollStatus status;
  switch (pairing.kind) {
    case WhatsappPairing::Kind::Qr: {
      const auto left = pairing.expires_at - std::chrono::system_clock::now();
      if (left <= std::chrono::system_clock::duration::zero()) {
        status.state = connector::im::shared::RegistrationState::Expired;
        status.fail_reason = "QR code expired";
      } else {
        // Cut to whole seconds: 1.5 s left is sent as 1, and 0.4 s as 0 although the code has not
        // expired yet.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        // The QR payload travels in fail_reason, though nothing has failed.
        status.fail_reason =
            nlohmann::json{{"expires_in_seconds", seconds}, {"kind", "qr"}, {"qr_url", pairing.qr_code}}
                .dump();
      }
      break;
    }
    case WhatsappPairing::Kind::Paired: {
      auto view = co_await async::run_blocking([&] { return platform_view(*state, connector::im::whatsapp::kWhatsappPlatform); });
      // Two layers can fail: an outer error becomes a refused registration, an inner one goes out
      // as the error it already carries.
      if (!view) co_return refuse_registration(view.error().message());
      if (!*view) co_return tl::unexpected(view->error());
      const std::string paired =
          nlohmann::json{{"jid", pairing.jid}, {"kind", "whatsapp_success"}, {"push_name", pairing.push_name}}
              .dump();
      status = success_with_view(pairing.jid, std::move(**view), paired);
      break;
    }
    case WhatsappPairing::Kind::NotConnected:
      break;
  }
  co_return serialize_registration_status(status);
}

}  // namespace tarvo::web_api
