/*
 * Finds a JSON error envelope inside a failure text and condenses it into one line.
 * parse_gateway_structured_error locates and reads the envelope; structured_error_detail adds the
 * status found in the text around it. Without a readable envelope there is no summary, even if the
 * text has a status.
 */
#include "server/turn_host/gateway_structured_error.h"

#include "common/json_record.h"
#include "common/unicode.h"
#include "server/turn_host/model_error.h"

namespace tarvo::server::turn_host {

namespace {

std::optional<GatewayStructuredError> read_envelope(std::string_view text) {
  auto envelope = tarvo::from_json_text<GatewayStructuredErrorEnvelope>(text);
  if (!envelope) return std::nullopt;
  return std::move(envelope->error);
}

bool is_status_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '_';
}

// "stream error (502 Bad Gateway): ..." gives "502 Bad Gateway". One character outside the allowed
// set, such as a dot, drops the whole token instead of shortening it.
std::optional<std::string> status_token(std::string_view text) {
  constexpr std::string_view kOpen = "stream error (";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(open + kOpen.size());
  const auto close = rest.find("):");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view token = unicode::trim(rest.substr(0, close));
  // Every allowed character is ASCII, so bytes count as characters here.
  if (token.empty() || token.size() > 64) return std::nullopt;
  for (char c : token)
    if (!is_status_token_char(c)) return std::nullopt;
  return std::string(token);
}

bool is_blank(const std::string& text) { return unicode::trim(text).empty(); }

}  // namespace

std::optional<GatewayStructuredError> parse_gateway_structured_error(std::string_view text) {
  if (auto whole = read_envelope(text)) return whole;
  // Covers an envelope with words in front of it, which cannot be read as a whole: in `failed:
  // {"error":{}}` the second attempt starts at the brace.
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return read_envelope(text.substr(brace));
}

std::optional<std::string> structured_error_detail(std::string_view text) {
  const auto record = parse_gateway_structured_error(text);
  if (!record) return std::nullopt;
  std::vector<std::string> lines;
  // The status is taken from the full text because it stands outside the envelope.
  if (auto token = status_token(text)) lines.push_back(std::move(*token));
  if (record->code && !is_blank(*record->code))
    lines.push_back("code=" + truncate_with_ellipsis(*record->code, 80));
  if (record->message && !is_blank(*record->message))
    lines.push_back("message=" + truncate_with_ellipsis(*record->message, 120));
  if (record->retryable) lines.push_back(std::string("retryable=") + (*record->retryable ? "true" : "false"));
  // An envelope that holds none of the shown members, for example only "handling", gives nothing
  // instead of an empty line.
  if (lines.empty()) return std::nullopt;
  std::string out = lines.front();
  // The separator goes before each part but the first, as in "502 Bad Gateway · code=busy ·
  // retryable=true"; absent parts leave no gap.
  for (std::size_t i = 1; i < lines.size(); ++i) out += " \u00B7 " + lines[i];
  return out;
}

}  // namespace tarvo::server::turn_host
