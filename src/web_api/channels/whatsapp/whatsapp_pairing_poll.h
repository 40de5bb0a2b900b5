#pragma once
// WhatsApp's registration as the channel core answers it: the start's record and the poll of the running
// runtime's pairing.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/channels/channel_registration.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The running runtime's pairing: waiting with the QR JSON, expired, or success with the view.
async::Task<ApiResult<nlohmann::json>> poll_whatsapp_pairing(std::shared_ptr<WebApiState> state,
                                                             std::string device_code);
// The registration start's record: "whatsapp", 2 s, 60 s, "whatsapp_web".
RegistrationStart whatsapp_registration_start();

}  // namespace tarvo::web_api
