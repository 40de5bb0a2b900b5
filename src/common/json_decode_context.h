#pragma once
// The failure of a typed JSON read: the first message (the texts a strict reader gives: "invalid type:
// null, expected a string", "missing field `x`", ...), where it sits in the text and the path to the value.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tarvo {

// Collects the first failure of a decode: its message, how it is placed in the text, and the path to the
// value it is about (built while the failure travels outwards).
class DecodeContext {
 public:
  explicit DecodeContext(bool from_text = false) : from_text_(from_text) {}
  // True while reading a document given as text (some failures then read as the text reader's).
  bool from_text() const { return from_text_; }

  // Every failure returns false, so a codec can `return cx.invalid_type(value, "a string");`.
  bool fail(std::string message, json_detail::At at = json_detail::At::AfterValue);
  bool invalid_type(const nlohmann::json& value, std::string_view expected);
  bool invalid_value(const nlohmann::json& value, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
  bool unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

  void in_key(const std::string& key);
  void in_index(std::size_t index);

  const std::string& message() const { return message_; }
  Error error() const { return Error(message_); }
  // The message with " at line L column C" of the failing value in `text`.
  Error error_in(std::string_view text) const;
  // Where the failing value sits: member names joined with ".", array positions as "[i]" ("items[2].name");
  // empty when the failure is about the whole document.
  std::string path_text() const;

 private:
  bool from_text_;
  std::string message_;
  json_detail::At at_ = json_detail::At::AfterValue;
  std::vector<json_detail::PathStep> reversed_path_;
};

}  // namespace tarvo
