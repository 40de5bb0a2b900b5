#pragma once
// One tool call the model asked for, as the round runs it and as a suspended call is replayed.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::tools {

struct RuntimeToolCall {
  std::string id;
  std::string name;
  std::optional<std::string> text;  // carried along unread
  nlohmann::json input;

  bool operator==(const RuntimeToolCall&) const = default;
};

}  // namespace tarvo::runtime::tools
