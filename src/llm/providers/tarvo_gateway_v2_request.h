/*
 * Declares the JSON body of a gateway request as plain structs, plus the functions that build it
 * and put it on an HTTP request. GatewayV2Request is the root and holds the model policy, context,
 * tools, options and client block by value, so one object owns the whole body. Each struct pairs
 * its members with JSON names in a static json_record(), which also says what is left out when
 * unset. The path through it is build_v2_request, then write_v2_request_body, with
 * add_v2_authorization setting the credential separately.
 */
#pragma once
// The request body of the maker's model gateway ("tarvo.ai.response.v1", POST /tarvo/v2/ai/responses):
// routing hints, the conversation as gateway messages and content parts, the reply-language reminder, and
// the writing of the body and the credential into the outgoing request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "llm/model_request.h"

namespace tarvo::net {
// Declared, not included: the functions below take it by reference, so users of the body structs
// do not pull in the HTTP headers.
struct HttpRequest;
}

namespace tarvo::llm::providers {

inline constexpr const char* kGatewayV2Path = "/tarvo/v2/ai/responses";
// Becomes the default of GatewayV2Request::schema_version, so a request carries it without the
// builder setting it.
inline constexpr const char* kGatewayV2Schema = "tarvo.ai.response.v1";

// One flat struct serves for all kinds of part, told apart by `type`. The other members are
// optional because a given kind uses a few of them, and an unset one adds no key to the JSON. For
// the json-typed members, unset differs from holding a JSON null: the latter has a value as far as
// std::optional is concerned.
struct GatewayV2ContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> mime_type;
  std::optional<std::string> data;
  std::optional<std::string> url;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<nlohmann::json> arguments;
  std::optional<std::string> signature;
  std::optional<bool> opaque;
  std::optional<nlohmann::json> source;

  // The strings are the names on the wire, so renaming a C++ member is harmless while changing a
  // string alters the protocol. A new member also needs a field() entry here. The return type is
  // deduced, so the definition has to stay in the header, visible to its users.
  static auto json_record() {
    using P = GatewayV2ContentPart;
    using tarvo::field;
    return tarvo::record(
        "GatewayV2ContentPart", field("type", &P::type), field("text", &P::text).skip_if_none(),
        field("mime_type", &P::mime_type).skip_if_none(), field("data", &P::data).skip_if_none(),
        field("url", &P::url).skip_if_none(), field("id", &P::id).skip_if_none(),
        field("name", &P::name).skip_if_none(), field("arguments", &P::arguments).skip_if_none(),
        field("signature", &P::signature).skip_if_none(), field("opaque", &P::opaque).skip_if_none(),
        field("source", &P::source).skip_if_none());
  }
};

// One turn of the conversation. The members from `provider` to `created_at` are optional details
// about a turn, and a message without them shrinks to role, content and is_error.
struct GatewayV2Message {
  std::string role;
  std::vector<GatewayV2ContentPart> content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  bool is_error = false;
  std::optional<nlohmann::json> provider;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> stop_reason;
  std::optional<std::string> created_at;

  // is_error carries no skip rule, so an ordinary message states "is_error": false instead of
  // dropping the key.
  static auto json_record() {
    using M = GatewayV2Message;
    using tarvo::field;
    return tarvo::record("GatewayV2Message", field("role", &M::role), field("content", &M::content),
                         field("tool_call_id", &M::tool_call_id).skip_if_none(),
                         field("tool_name", &M::tool_name).skip_if_none(), field("is_error", &M::is_error),
                         field("provider", &M::provider).skip_if_none(),
                         field("usage", &M::usage).skip_if_none(),
                         field("stop_reason", &M::stop_reason).skip_if_none(),
                         field("created_at", &M::created_at).skip_if_none());
  }
};

struct GatewayV2SystemBlock {
  std::string type = "text";
  std::string text;
  std::optional<std::string> cache;

  static auto json_record() {
    using B = GatewayV2SystemBlock;
    using tarvo::field;
    return tarvo::record("GatewayV2SystemBlock", field("type", &B::type), field("text", &B::text),
                         field("cache", &B::cache).skip_if_none());
  }
};

// `mode` starts as "auto", but `logical_model` starts empty and is written regardless, so whoever
// fills the policy must set it.
struct GatewayV2ModelPolicy {
  std::string mode = "auto";
  std::string logical_model;
  std::vector<std::string> allowed_capabilities;
  std::optional<std::string> reasoning;
  std::optional<std::string> provider_affinity;

  // allowed_capabilities has no skip_if_empty, unlike `system` and `tools` elsewhere in the body:
  // an empty list is sent as [] and not left out.
  static auto json_record() {
    using P = GatewayV2ModelPolicy;
    using tarvo::field;
    return tarvo::record("GatewayV2ModelPolicy", field("mode", &P::mode),
                         field("logical_model", &P::logical_model),
                         field("allowed_capabilities", &P::allowed_capabilities),
                         field("reasoning", &P::reasoning).skip_if_none(),
                         field("provider_affinity", &P::provider_affinity).skip_if_none());
  }
};

struct GatewayV2Context {
  std::vector<GatewayV2SystemBlock> system;
  std::vector<GatewayV2Message> messages;

  // An empty `system` list drops its key, while `messages` is written even when it has no
  // elements.
  static auto json_record() {
    using C = GatewayV2Context;
    using tarvo::field;
    return tarvo::record("GatewayV2Context", field("system", &C::system).skip_if_empty(),
                         field("messages", &C::messages));
  }
};

struct GatewayV2Tool {
  std::string name;
  std::string description;
  SharedJson parameters;  // written out once, when the body is

  static auto json_record() {
    using T = GatewayV2Tool;
    using tarvo::field;
    return tarvo::record("GatewayV2Tool", field("name", &T::name), field("description", &T::description),
                         field("parameters", &T::parameters));
  }
};

// The zero in max_output_tokens is a plain initial value, not a marker for "unset": it has no skip
// rule and would be sent as 0. The temperature is a float, and 0.7f widened to double is
// 0.699999988079071, so a change of type or of number formatting can alter the text of the body.
struct GatewayV2Options {
  std::uint32_t max_output_tokens = 0;
  float temperature = 0.7f;

  static auto json_record() {
    using O = GatewayV2Options;
    using tarvo::field;
    return tarvo::record("GatewayV2Options", field("max_output_tokens", &O::max_output_tokens),
                         field("temperature", &O::temperature));
  }
};

// Only the name has a default. A default-constructed block would send empty version and platform
// strings, so take it from gateway_v2_client_info().
struct GatewayV2ClientInfo {
  std::string name = "tarvo-desktop";
  std::string version;
  std::string platform;

  static auto json_record() {
    using C = GatewayV2ClientInfo;
    using tarvo::field;
    return tarvo::record("GatewayV2ClientInfo", field("name", &C::name), field("version", &C::version),
                         field("platform", &C::platform));
  }
};

// The three ids are independent of each other and each is omitted when unset. `intent` is not
// optional and goes out even if empty.
struct GatewayV2Request {
  std::string schema_version = kGatewayV2Schema;
  std::optional<std::string> conversation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> trace_id;
  std::string intent;
  bool stream = true;
  GatewayV2ModelPolicy model_policy;
  GatewayV2Context context;
  std::vector<GatewayV2Tool> tools;
  GatewayV2Options options;
  GatewayV2ClientInfo client;

  // The nested structs are written through their own json_record(), so a change to one of them
  // shows up here without an edit. An empty `tools` vector removes the key entirely.
  static auto json_record() {
    using R = GatewayV2Request;
    using tarvo::field;
    return tarvo::record("GatewayV2Request", field("schema_version", &R::schema_version),
                         field("conversation_id", &R::conversation_id).skip_if_none(),
                         field("run_id", &R::run_id).skip_if_none(),
                         field("trace_id", &R::trace_id).skip_if_none(), field("intent", &R::intent),
                         field("stream", &R::stream), field("model_policy", &R::model_policy),
                         field("context", &R::context), field("tools", &R::tools).skip_if_empty(),
                         field("options", &R::options), field("client", &R::client));
  }
};

// The client block every body carries: "tarvo-desktop", the build's version and "<os>-<arch>".
GatewayV2ClientInfo gateway_v2_client_info();

// The request is taken by value: a caller that has finished with it can std::move a long
// conversation in and avoid copying it.
GatewayV2Request build_v2_request(ModelRequest request, const std::string& gateway_model, bool include_tools,
                                  bool stream);

// The body as sent: members in declared order, generic values in ascending key order, temperature 0.7.
std::string v2_request_body_text(const GatewayV2Request& body);

// Authorization: Bearer <api_key>.
void add_v2_authorization(net::HttpRequest& request, const std::string& api_key);
// Sets the serialised body; Content-Type application/json unless the request has one.
void write_v2_request_body(net::HttpRequest& request, const GatewayV2Request& body);

}  // namespace tarvo::llm::providers
