#pragma once
// Notices a page must get even when its event socket opens after they were sent: a page kept open over a
// restart reconnects at its own pace, often after the start's work told what it did. Kept for the
// process's life and sent to every browser event socket as it opens (a page that already had one drops
// what it has already dropped).
#include <vector>

#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

void keep_notice_for_new_sockets(HostEvent event);
std::vector<HostEvent> notices_for_new_sockets();

}  // namespace tarvo::web_api
