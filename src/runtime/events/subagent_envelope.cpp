/*
 * Writes a subagent's result as prefixed JSON text, reads it back, and reshapes a message carrying
 * such text for display. The prefix alone tells an envelope from ordinary text, so writer and
 * reader must share it.
 */
#include "runtime/events/subagent_envelope.h"

#include <exception>
#include <utility>

#include "common/json_record.h"

namespace tarvo::runtime::events {

std::string format_subagent_envelope(const SubAgentResultEnvelope& envelope) {
  std::string text(kSubagentEnvelopePrefix);
  try {
    text += tarvo::to_json_text(envelope);
  } catch (const std::exception&) {
    // Built anew from the prefix, so the reply still starts like an envelope when serializing
    // throws.
    text = std::string(kSubagentEnvelopePrefix) + R"({"schemaVersion":1,"output":"serialization_failed"})";
  }
  return text;
}

std::optional<SubAgentResultEnvelope> parse_subagent_envelope(std::string_view text) {
  if (text.size() < kSubagentEnvelopePrefix.size() ||
      text.substr(0, kSubagentEnvelopePrefix.size()) != kSubagentEnvelopePrefix)
    return std::nullopt;
  // The decode error is dropped: malformed JSON after the prefix gives none, just as a missing
  // prefix does.
  auto envelope = tarvo::from_json_text<SubAgentResultEnvelope>(text.substr(kSubagentEnvelopePrefix.size()));
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// Any message without a readable envelope in content.text comes back unchanged. Otherwise "text"
// is replaced by a "subagentEnvelope" object and the other keys of content stay.
nlohmann::json project_subagent_envelope(nlohmann::json message) {
  if (!message.is_object()) return message;
  auto content = message.find("content");
  if (content == message.end() || !content->is_object()) return message;
  auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return message;
  auto envelope = parse_subagent_envelope(text->get_ref<const std::string&>());
  if (!envelope) return message;

  nlohmann::json projection = nlohmann::json::object();
  projection["schemaVersion"] = envelope->schema_version;
  projection["output"] = std::move(envelope->output);
  projection["iterationsUsed"] = envelope->iterations_used;
  projection["generatedFiles"] = std::move(envelope->generated_files);
  // The key is left out, not written as null, when there is no transcript.
  if (envelope->transcript_ref) projection["transcriptRef"] = std::move(*envelope->transcript_ref);
  content->erase(text);
  (*content)["subagentEnvelope"] = std::move(projection);
  return message;
}

}  // namespace tarvo::runtime::events
