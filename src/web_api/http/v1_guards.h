#pragma once
// The guards of a v1 binding run before its handler: the templates a route table uses to bind a handler
// behind them. Apart from v1_router.h because each binding instantiates a coroutine, so only the route
// tables include this.
//
//   api<BodyOf<SaveAsRequest>>("POST", "post_items_save_as", post_items_save_as, "item_id")
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/async/task.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/v1_router.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace guard_detail {

// The answer of the guards after the inputs: the origin's refusal, else the account's, else none.
std::optional<net::ServerResponse> refuse(const Guards& guards, const WebServerState& state,
                                          const net::ServerRequest& request);

template <class Input, std::size_t N, class State, class Handler, class Refuse>
async::Task<net::ServerResponse> run(std::array<std::string, N> names, Handler handler, Refuse refuse,
                                     std::shared_ptr<State> state, net::ServerRequest request) {
  std::array<std::string_view, N> wanted;
  for (std::size_t i = 0; i < N; ++i) wanted[i] = names[i];
  auto in = read_route<Input>(request, wanted, [&] { return refuse(*state, request); });
  if (!in) co_return std::move(in.error());
  // A handler that reads nothing takes the state and the request alone.
  if constexpr (std::is_invocable_v<Handler&, std::shared_ptr<State>, net::ServerRequest>)
    co_return co_await handler(std::move(state), std::move(request));
  else
    co_return co_await handler(std::move(state), std::move(request), std::move(*in));
}

}  // namespace guard_detail

// A handler behind the guards: it receives the checked inputs after the state and the request.
template <class Input = NoInput, class Handler, std::convertible_to<std::string_view>... Names>
V1Handler guarded(Guards guards, Handler handler, Names... names) {
  std::array<std::string, sizeof...(Names)> wanted{std::string(names)...};
  auto refuse = [guards](const WebServerState& state, const net::ServerRequest& request) {
    return guard_detail::refuse(guards, state, request);
  };
  return [wanted, handler = std::move(handler), refuse](std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request) {
    return guard_detail::run<Input>(wanted, handler, refuse, std::move(state), std::move(request));
  };
}

// A share handler behind the share origin check, bound to its state.
template <class Input = NoInput, class Handler, std::convertible_to<std::string_view>... Names>
V1Handler share_guarded(std::shared_ptr<ShareRouteState> state, Handler handler, Names... names) {
  std::array<std::string, sizeof...(Names)> wanted{std::string(names)...};
  auto refuse = [](const ShareRouteState& share, const net::ServerRequest& request) {
    return refuse_share_origin(share, request);
  };
  return [state = std::move(state), wanted, handler = std::move(handler), refuse](
             std::shared_ptr<WebServerState>, net::ServerRequest request) {
    return guard_detail::run<Input>(wanted, handler, refuse, state, std::move(request));
  };
}

// A binding behind the API origin rule, and one behind the given guards.
template <class Input = NoInput, class Handler, std::convertible_to<std::string_view>... Names>
V1Method api(std::string method, std::string name, Handler handler, Names... names) {
  return bound(std::move(method), std::move(name), guarded<Input>(Guards{}, std::move(handler), names...));
}
template <class Input = NoInput, class Handler, std::convertible_to<std::string_view>... Names>
V1Method api_with(Guards guards, std::string method, std::string name, Handler handler, Names... names) {
  return bound(std::move(method), std::move(name), guarded<Input>(guards, std::move(handler), names...));
}

}  // namespace tarvo::web_api
