#pragma once
// The message agents of a team exchange: an internally tagged union on "type" with five variants. Read from
// objects ({"type":"text","content":"hi"}) and from the positional array form (["text","hi"]); always
// written as an object, fields in declaration order, absent optionals left out.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::runtime::tools::builtin::team {

namespace structured_message {
struct Text {
  std::string content;
  bool operator==(const Text&) const = default;
};
struct ShutdownRequest {
  std::optional<std::string> reason;
  bool operator==(const ShutdownRequest&) const = default;
};
struct ShutdownResponse {
  std::string request_id;
  bool approve = false;
  std::optional<std::string> reason;
  bool operator==(const ShutdownResponse&) const = default;
};
struct PlanApprovalRequest {
  std::string request_id;
  std::string plan;
  bool operator==(const PlanApprovalRequest&) const = default;
};
struct PlanApprovalResponse {
  std::string request_id;
  bool approve = false;
  std::optional<std::string> feedback;
  bool operator==(const PlanApprovalResponse&) const = default;
};
}  // namespace structured_message

struct StructuredMessage
    : std::variant<structured_message::Text, structured_message::ShutdownRequest,
                   structured_message::ShutdownResponse, structured_message::PlanApprovalRequest,
                   structured_message::PlanApprovalResponse> {
  using variant::variant;
  const variant& as_variant() const { return *this; }
  // The variant's tag: "text", "shutdown_request", "shutdown_response", "plan_approval_request" or
  // "plan_approval_response".
  std::string_view kind() const;
};

// The five tags in declaration order (what error messages and the input schema enumerate).
inline constexpr std::string_view kStructuredMessageTags[] = {"text", "shutdown_request", "shutdown_response",
                                                              "plan_approval_request", "plan_approval_response"};

// From a parsed value: errors carry no position.
Result<StructuredMessage> decode_structured_message(const nlohmann::json& value);
// From JSON text with the strict reader (duplicate keys fail); errors end with " at line L column C".
Result<StructuredMessage> decode_structured_message_text(std::string_view text);
// Compact JSON text, no white space.
std::string encode_structured_message(const StructuredMessage& message);

}  // namespace tarvo::runtime::tools::builtin::team
