#include "pdf_preview_renderer.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace tarvo {

int run_pdf_preview_renderer() {
  nlohmann::json answer = {{"info", nullptr}, {"pages", nlohmann::json::array()},
                           {"error", "PDF preview rendering is not available in this build"}};
  std::fputs(answer.dump().c_str(), stdout);
  return 1;
}

}  // namespace tarvo
