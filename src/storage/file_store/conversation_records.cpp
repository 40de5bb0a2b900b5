/*
 * Converts a conversation's source to and from JSON by hand, because its id key depends on its
 * kind and a bad source must not fail the record around it. Decoding answers true for every value,
 * with the user source as the fallback, and encoding writes the kind followed by the id key that
 * belongs to it.
 */
#include "storage/file_store/conversation_records.h"

#include "common/json_record.h"

namespace tarvo {

using storage::file_store::ConversationKind;
using storage::file_store::ConversationSource;

namespace {
// The member as a non-empty text, else nothing.
const std::string* non_empty_text(const nlohmann::json& object, const char* key) {
  // The pointer refers into `object` and is good only while that value lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}
}  // namespace

bool JsonCodec<ConversationSource>::decode(const nlohmann::json& value, ConversationSource& out,
                                           DecodeContext&) {
  out = ConversationSource::user();
  if (!value.is_object()) return true;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return true;
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "im") {
    out = ConversationSource::im();
  } else if (name == "employee") {
    // A missing or empty id leaves the user source set above, so
    // {"kind":"employee","employeeId":""} would be written back as {"kind":"user"}.
    if (const auto* id = non_empty_text(value, "employeeId")) out = ConversationSource::employee(*id);
  } else if (name == "expertTeam") {
    if (const auto* id = non_empty_text(value, "expertTeamId")) out = ConversationSource::expert_team(*id);
  }
  return true;
}

nlohmann::ordered_json JsonCodec<ConversationSource>::encode(const ConversationSource& source) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = std::string(enum_name(source.kind));
  if (source.kind == ConversationKind::Employee) o["employeeId"] = source.id;
  if (source.kind == ConversationKind::ExpertTeam) o["expertTeamId"] = source.id;
  return o;
}

}  // namespace tarvo
