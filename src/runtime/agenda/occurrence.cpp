/*
 * Converts occurrences to JSON text or a generic value and reads them back, with the keys taken
 * from the type's json_record, so no function here names a field itself.
 */
#include "runtime/agenda/occurrence.h"

#include "common/json_record.h"

namespace tarvo::runtime::agenda {

void serialize_Occurrence(const Occurrence& occurrence, std::string& out) { out += to_json_text(occurrence); }

std::string occurrence_line_text(const Occurrence& occurrence) {
  std::string out;
  out.reserve(128);
  serialize_Occurrence(occurrence, out);
  return out;
}

Result<Occurrence> deserialize_Occurrence(std::string_view line) { return from_json_text<Occurrence>(line); }

nlohmann::json occurrence_to_value(const Occurrence& occurrence) {
  return nlohmann::json(encode(occurrence));
}

}  // namespace tarvo::runtime::agenda
