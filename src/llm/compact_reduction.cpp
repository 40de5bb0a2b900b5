// The reduction of the summariser's input after the model refused it as too long.
#include <fmt/format.h>

#include "common/json.h"
#include "common/unicode.h"
#include "llm/compact_summary_client.h"

namespace tarvo::llm {

namespace {

using nlohmann::json;

constexpr std::size_t kShrinkMinChars = 256;
constexpr const char* kMarkerText = "[conversation content truncated for prompt-too-long retry]";

// Marks the messages a reduction must carry over unchanged. Any one of the three signs is enough,
// and members of an unexpected type simply do not match.
bool is_leading(const json& message) {
  if (!message.is_object()) return false;
  if (auto it = message.find("role"); it != message.end() && *it == "system") return true;
  if (auto it = message.find("isMeta"); it != message.end() && *it == true) return true;
  if (auto it = message.find("content");
      it != message.end() && it->is_string() &&
      it->get_ref<const std::string&>().find("protocol_path_anthropic") != std::string::npos)
    return true;
  return false;
}

bool opens_turn(const json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("role");
  return it != message.end() && *it == "user";
}

json marker_message() {
  json m = json::object();
  m["content"] = kMarkerText;
  m["role"] = "user";
  return m;
}

}  // namespace

// Keeps the first four fifths of a long text and appends a note with its old length; the other
// members are copied unchanged. Gives nothing for content that is not a string or has at most 256
// characters.
std::optional<json> shrink_message_content(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("content");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const std::size_t n = unicode::scalar_count(text);
  if (n <= kShrinkMinChars) return std::nullopt;
  const std::size_t keep = 4 * n / 5;
  std::size_t pos = 0;
  // Characters are counted as Unicode scalars, so pos ends as a byte offset on a character
  // boundary and no sequence is cut in half. With n = 1000 the first 800 stay.
  for (std::size_t i = 0; i < keep; ++i) unicode::next_scalar(text, pos);
  json copy = message;
  copy["content"] =
      text.substr(0, pos) + fmt::format("\n[truncated for prompt-too-long retry: original chars={}]", n);
  return copy;
}

// Drops the oldest turns, or with a single turn shortens one message. Returning the input
// unchanged means nothing could be removed, so the caller has to compare sizes.
std::vector<json> reduce_messages_for_retry(const std::vector<json>& messages) {
  if (messages.size() < 2) return messages;
  const std::size_t total = serialized_size(messages);

  // Covers just the unbroken run at the start; a system message further on belongs to its turn and
  // can be dropped with it.
  std::size_t prefix_len = 0;
  while (prefix_len < messages.size() && is_leading(messages[prefix_len])) ++prefix_len;
  const std::vector<json> prefix(messages.begin(),
                                 messages.begin() + static_cast<std::ptrdiff_t>(prefix_len));
  const std::size_t rest_len = messages.size() - prefix_len;
  if (rest_len <= 1) return messages;

  // Turn groups: the first message of the rest opens one, every later "user" message opens the next.
  std::vector<std::size_t> group_starts = {prefix_len};
  for (std::size_t i = prefix_len + 1; i < messages.size(); ++i)
    if (opens_turn(messages[i])) group_starts.push_back(i);

  std::vector<json> out = prefix;
  const std::size_t groups = group_starts.size();
  if (groups >= 2) {
    // A fifth of the groups, rounded up, with at least one left: 2 groups lose 1, 5 lose 1, 6 lose
    // 2. group_starts[drop] is then the first message kept.
    const std::size_t drop = std::min((groups + 4) / 5, groups - 1);
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(group_starts[drop]), messages.end());
    return out;
  }

  std::optional<std::size_t> chosen;
  std::optional<json> chosen_copy;
  std::size_t chosen_len = 0;
  for (std::size_t i = prefix_len; i < messages.size(); ++i) {
    auto shrunk = shrink_message_content(messages[i]);
    if (!shrunk) continue;
    const std::size_t len = to_json_text(*shrunk).size();
    // Picks the message whose shortened copy is still the longest; on a tie the later one wins.
    if (!chosen || len >= chosen_len) {
      chosen = i;
      chosen_len = len;
      chosen_copy = std::move(shrunk);
    }
  }
  // No message is long enough to shorten, so the marker replaces the whole turn.
  if (!chosen) {
    out.push_back(marker_message());
    return out;
  }
  std::vector<json> candidate = prefix;
  for (std::size_t i = prefix_len; i < messages.size(); ++i)
    candidate.push_back(i == *chosen ? *chosen_copy : messages[i]);
  // Shortening can make a text longer: 257 characters keep 205 and gain a note of 58, 263 in all.
  // Such a result is discarded for the marker.
  if (serialized_size(candidate) < total) return candidate;
  out.push_back(marker_message());
  return out;
}

}  // namespace tarvo::llm
