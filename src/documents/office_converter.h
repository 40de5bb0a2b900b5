#pragma once
// The Office-to-PDF converter helper mode: one JSON request on stdin ({"inputPath","outputPath"}, or the
// two paths as an array), one compact JSON answer on stdout ({"warnings":[...],"error":null|"..."}).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::documents {

class OfficePdfConverter;

inline constexpr std::size_t kConverterRequestLimit = 1048576;

struct ConverterResponse {
  std::vector<std::string> warnings;  // empty whenever error is set
  std::optional<std::string> error;
};

// Handles one request (already read and cut at the limit): checks it, converts the document and puts the
// PDF at outputPath through a temporary file beside it.
ConverterResponse answer_office_conversion_request(std::string_view request, OfficePdfConverter& converter);

// The compact answer text, with no line break.
std::string converter_response_json(const ConverterResponse& response);

// Returns 0 when the answer was written and carries no error, else 1.
int run_office_preview_converter();

}  // namespace tarvo::documents
