#pragma once
// GET /api/events: the one push channel to the web front end. Every host event becomes one compact JSON
// text message {version, eventId, type, sessionId, runId, event, payload}; the browser sends nothing the
// server acts on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/event_owners.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/stream_texts.h"

namespace tarvo::web_api {

struct WebServerState;

inline constexpr const char* kBrowserEventSubprotocol = "tarvo-web-v1";
// The Close a socket that fell behind the broadcast gets (after the lag warning): the page reconnects and
// reads the open conversation again, rather than show a reply with a hole in it.
inline constexpr std::uint16_t kLaggedCloseCode = 4001;
inline constexpr const char* kLaggedCloseReason = "lagged";
// The Close a socket opened for one account gets once another (or nobody) is signed in: the page reloads
// to the account signed in now, or shows the sign-in.
inline constexpr std::uint16_t kAccountChangedCloseCode = 4003;
inline constexpr const char* kAccountChangedCloseReason = "account-changed";
// The notice every socket gets once a sign-in or a sign-out is complete.
inline constexpr const char* kAccountChangedEvent = "account:changed";
// How long a socket may hear nothing from its browser before it is dropped; a Ping goes out halfway, which
// a browser that reads answers at once. A browser that stops reading is dropped as well (its Ping cannot
// even leave), so a socket holds a place only while its page is there.
inline constexpr std::chrono::milliseconds kEventSocketIdleLimit{60'000};

// The compact frame text of one host event with the given sequence number ("web-" + seq).
std::string browser_event_frame(const HostEvent& event, std::uint64_t seq);
// The next value of the process-wide frame counter (starts at 1).
std::uint64_t next_browser_event_seq();

// The handshake: upgrade validation, then the origin check, then the subscription; 101 with the connection
// task, or the rejection. The query's "account" names the account the page shows (its folder name, or
// "none"): the socket then carries only that account's events and closes with kAccountChangedCloseCode
// as soon as another one is signed in (at once when it already is).
async::Task<net::ServerResponse> get_events(std::shared_ptr<WebServerState> state, net::ServerRequest request);

// The connection task of one open socket: forwards every host event that `owners` lets reach the account
// signed in now (all of them without `owners`), or with `account` that account's alone, until the browser
// leaves, a send fails, the broadcast closes, the socket falls behind it (then closed with kLaggedCloseCode)
// or `account` is no longer the one signed in (closed with kAccountChangedCloseCode). With `texts`, the
// answers still streaming that the socket may see come first, each as one kStreamResumeEvent frame of all
// its text so far, and the deltas they already hold are not sent.
async::Task<void> run_browser_event_socket(net::ServerWebSocket socket, std::shared_ptr<HostEventReceiver> receiver,
                                           std::shared_ptr<const EventOwners> owners = nullptr,
                                           std::optional<std::string> account = std::nullopt,
                                           std::shared_ptr<const StreamTexts> texts = nullptr);

}  // namespace tarvo::web_api
