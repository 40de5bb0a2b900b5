/*
 * Answers every call with a JSON error on stdout and exit status 1, without reading the request
 * from stdin.
 */
#include "runtime/preview/office_converter.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::preview {

int run_office_preview_converter() {
  nlohmann::ordered_json answer = {{"warnings", nlohmann::json::array()},
                           {"error", "Office preview conversion is not available in this build"}};
  std::fputs(answer.dump().c_str(), stdout);
  return 1;
}

}  // namespace tarvo::runtime::preview
