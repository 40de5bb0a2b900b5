#pragma once
// The machine-readable error the maker's gateway puts in the body of an error answer, {"error": {...}},
// found inside a model call's failure text, and the one-line technical summary made from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"

namespace tarvo::server::turn_host {

struct GatewayStructuredError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<bool> retryable;
  std::optional<std::string> handling;
  std::optional<std::string> request_phase;
  std::optional<nlohmann::json> current_route;
  std::optional<std::vector<nlohmann::json>> alternatives;

  bool operator==(const GatewayStructuredError&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("GatewayStructuredError",
                         field("code", &GatewayStructuredError::code).skip_if_none(),
                         field("message", &GatewayStructuredError::message).skip_if_none(),
                         field("retryable", &GatewayStructuredError::retryable).skip_if_none(),
                         field("handling", &GatewayStructuredError::handling).skip_if_none(),
                         field("request_phase", &GatewayStructuredError::request_phase).skip_if_none(),
                         field("current_route", &GatewayStructuredError::current_route).skip_if_none(),
                         field("alternatives", &GatewayStructuredError::alternatives).skip_if_none());
  }
};

struct GatewayStructuredErrorEnvelope {
  GatewayStructuredError error;

  static auto json_record() {
    return tarvo::record("GatewayStructuredErrorEnvelope",
                         tarvo::field("error", &GatewayStructuredErrorEnvelope::error));
  }
};

// The whole text as an envelope, else the text from its first "{" on; anything unreadable gives none.
std::optional<GatewayStructuredError> parse_gateway_structured_error(std::string_view text);

// The status between "stream error (" and "):", code, message and retryable, joined with " · ".
std::optional<std::string> structured_error_detail(std::string_view text);

}  // namespace tarvo::server::turn_host
