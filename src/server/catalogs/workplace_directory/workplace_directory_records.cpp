#include "server/catalogs/workplace_directory/workplace_directory_records.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"

namespace tarvo::server::catalogs::workplace_directory {

Result<WorkplaceDirectoryResponse> decode_workplace_directory_bytes(std::string_view bytes) {
  // The strict reader refuses invalid UTF-8 itself, so the raw body and a cache text read alike.
  return from_json_text<WorkplaceDirectoryResponse>(bytes);
}

Result<WorkplaceDirectoryResponse> decode_workplace_directory_text(std::string_view text) {
  return from_json_text<WorkplaceDirectoryResponse>(text);
}

std::string workplace_directory_pretty_text(const WorkplaceDirectoryResponse& catalog) {
  return to_json_pretty(catalog);
}

nlohmann::json workplace_directory_value(const WorkplaceDirectoryResponse& catalog) {
  // Plain json keeps its keys sorted: the conversion from the declared order is the sort.
  return nlohmann::json(encode(catalog));
}

}  // namespace tarvo::server::catalogs::workplace_directory
