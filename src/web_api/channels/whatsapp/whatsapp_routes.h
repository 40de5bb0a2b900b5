#pragma once
// The WhatsApp channel's own routes: the allow list of the senders whose private messages become turns.
#include <string>
#include <vector>

#include "common/json_record_decl.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WhatsappAllowFromRequest {
  std::vector<std::string> allow_from;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WhatsappAllowFromRequest",
                         field("allowFrom", &WhatsappAllowFromRequest::allow_from));
  }
};

// null before pairing, else the stored list ([] without one).
RouteHandler get_channels_whatsapp_allow_from;
// Stores the list as sent ([] removes it); "whatsapp not paired yet" without config.json.
InputRouteHandler<BodyOf<WhatsappAllowFromRequest>, 0> put_channels_whatsapp_allow_from;

}  // namespace tarvo::web_api
