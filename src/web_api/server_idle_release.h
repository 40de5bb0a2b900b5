#pragma once
// What the web API server gives back once it has gone quiet: the allocator's free pages and the code and
// read-only data pages the busy work brought back (the same working-set trim as after the start), so an
// idle server's resident size returns near that of a fresh start. Quiet means no request for
// kServerIdleQuiet and no run under way.
#include <chrono>
#include <memory>

namespace tarvo::async {
class IdleRelease;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr std::chrono::milliseconds kServerIdleQuiet = std::chrono::seconds(2);

// The server's idle release over `state` (its busy check reads the run book), with its steps in place.
std::shared_ptr<async::IdleRelease> make_server_idle_release(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
