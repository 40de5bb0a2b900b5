#pragma once
// What a route reads before it does any work, in the one order the routes keep: its path parameters in the
// order named, then its query or JSON body, then the origin check. The first that fails is the answer: the
// router's plain rejection (no CORS headers), else the origin check's 403. Which failure wins is part of
// each route's contract, so the routes read their inputs here instead of step by step.
//
//   auto in = route_inputs<BodyOf<SaveAsRequest>>(*state, request, "conversation_id", "file_id");
//   if (!in) co_return std::move(in.error());
//   const auto& [conversation_id, file_id] = in->params;   // in->input is the body
#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

// The route reads neither query nor body.
struct NoInput {};
// The route reads its query into T.
template <class T>
struct QueryOf {};
// The route reads its JSON body into T.
template <class T>
struct BodyOf {};
// The route reads its JSON body into T when the request has a content type; none otherwise.
template <class T>
struct OptionalBodyOf {};
// The route reads its input with `Read`, a function of the request giving tl::expected<T, Rejection>.
template <auto Read>
struct ReadBy {};
// The query as an object of texts; the body as any one JSON value.
using QueryValue = ReadBy<&query_object>;
using BodyValue = ReadBy<&json_body_value>;

namespace route_detail {

template <class Input>
struct Reader;

template <>
struct Reader<NoInput> {
  using type = NoInput;
  static tl::expected<NoInput, Rejection> read(const net::ServerRequest&) { return NoInput{}; }
};

template <class T>
struct Reader<QueryOf<T>> {
  using type = T;
  static tl::expected<T, Rejection> read(const net::ServerRequest& request) {
    return query_record<T>(request);
  }
};

template <class T>
struct Reader<BodyOf<T>> {
  using type = T;
  static tl::expected<T, Rejection> read(const net::ServerRequest& request) { return json_body<T>(request); }
};

template <class T>
struct Reader<OptionalBodyOf<T>> {
  using type = std::optional<T>;
  static tl::expected<std::optional<T>, Rejection> read(const net::ServerRequest& request) {
    if (!request.headers.get("content-type")) return std::optional<T>();
    auto body = json_body<T>(request);
    if (!body) return tl::unexpected(std::move(body.error()));
    return std::optional<T>(std::move(*body));
  }
};

template <auto Read>
struct Reader<ReadBy<Read>> {
  using type = typename std::invoke_result_t<decltype(Read), const net::ServerRequest&>::value_type;
  static tl::expected<type, Rejection> read(const net::ServerRequest& request) { return Read(request); }
};

}  // namespace route_detail

// What the route reads besides its path: NoInput, T, or std::optional<T>.
template <class Input>
using RouteInput = typename route_detail::Reader<Input>::type;

template <class Input, std::size_t N>
struct RouteInputs {
  std::array<std::string, N> params;  // percent-decoded, in the order named
  RouteInput<Input> input;
};

// A route handler's type, to declare one in a line (`RouteHandler get_things;`, `InputRouteHandler<BodyOf<T>,
// 1> post_things;`): the state and the request, then for a guarded route its checked inputs.
using RouteHandler = async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>, net::ServerRequest);
template <class Input, std::size_t N>
using InputRouteHandler = async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>,
                                                           net::ServerRequest, RouteInputs<Input, N>);

// The inputs, or the finished answer of the first check that failed.
template <class Input, std::size_t N>
using RouteRead = tl::expected<RouteInputs<Input, N>, net::ServerResponse>;

// The inputs with the origin check given: `refuse_origin()` is the refusal, or nothing when the origin may
// ask. The path parameters are those `names` names, in their order.
template <class Input, std::size_t N, class RefuseOrigin>
RouteRead<Input, N> read_route(const net::ServerRequest& request,
                               const std::array<std::string_view, N>& names, RefuseOrigin refuse_origin) {
  RouteInputs<Input, N> out;
  std::size_t next = 0;
  for (std::string_view name : names) {
    auto value = path_param(request, name);
    if (!value) return tl::unexpected(rejection_response(value.error()));
    out.params[next++] = std::move(*value);
  }
  auto input = route_detail::Reader<Input>::read(request);
  if (!input) return tl::unexpected(rejection_response(input.error()));
  out.input = std::move(*input);
  if (auto refused = refuse_origin()) return tl::unexpected(std::move(*refused));
  return out;
}

// The same with the parameters named one by one.
template <class Input = NoInput, class RefuseOrigin, std::convertible_to<std::string_view>... Names>
RouteRead<Input, sizeof...(Names)> route_inputs_checked(const net::ServerRequest& request,
                                                        RefuseOrigin refuse_origin, Names... names) {
  const std::array<std::string_view, sizeof...(Names)> wanted{names...};
  return read_route<Input>(request, wanted, std::move(refuse_origin));
}

// The inputs of a route behind the server's own origin check (refuse_disallowed_origin).
template <class Input = NoInput, std::convertible_to<std::string_view>... Names>
RouteRead<Input, sizeof...(Names)> route_inputs(const WebServerState& state,
                                                const net::ServerRequest& request, Names... names) {
  auto refuse_origin = [&] { return refuse_disallowed_origin(state, request.headers); };
  return route_inputs_checked<Input>(request, refuse_origin, names...);
}

}  // namespace tarvo::web_api
