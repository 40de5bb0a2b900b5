#include "runtime/employee/employee_record.h"

#include "common/json_record.h"
#include "common/time_text.h"

namespace tarvo {

bool JsonCodec<runtime::employee::Instant>::decode(const nlohmann::json& j, runtime::employee::Instant& out,
                                                   DecodeContext& cx) {
  return JsonCodec<std::chrono::system_clock::time_point>::decode(j, out.at, cx);
}

nlohmann::ordered_json JsonCodec<runtime::employee::Instant>::encode(const runtime::employee::Instant& v) {
  return format_rfc3339_z(v.at);
}

}  // namespace tarvo

namespace tarvo::runtime::employee {

Result<EmployeeRecord> deserialize_EmployeeRecord(std::string_view text) {
  return from_json_text<EmployeeRecord>(text);
}

void employee_record_to_json(const EmployeeRecord& record, std::string& out) {
  out += to_json_pretty(encode(record));
}

std::string employee_record_text(const EmployeeRecord& record) {
  std::string out;
  out.reserve(128);
  employee_record_to_json(record, out);
  return out;
}

nlohmann::json employee_record_to_value(const EmployeeRecord& record) {
  return nlohmann::json(encode(record));
}

Result<EmployeeLifecycle> visit_employee_lifecycle(const nlohmann::json& value) {
  return decode<EmployeeLifecycle>(value);
}

std::string_view lifecycle_name(EmployeeLifecycle lifecycle) { return enum_name(lifecycle); }

}  // namespace tarvo::runtime::employee
