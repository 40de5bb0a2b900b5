/*
 * Finds the renderer module beside the running program, loads it and hands control to its entry,
 * whose status becomes the result. A failure before that point is answered here in the same JSON
 * shape, so the reader of stdout needs no second format.
 */
#include "pdf_renderer/pdf_renderer_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace tarvo::pdf_renderer {

namespace {

// The replace handler substitutes invalid UTF-8 in the reason, such as bytes from a path, where
// dump would otherwise throw.
int answer_failure(const std::string& why) {
  // The mode's answer, its keys in their order: info, pages, error.
  const std::string text = R"({"info":null,"pages":[],"error":)" +
                           nlohmann::json(why).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 1;
}

}  // namespace

int run_pdf_preview_renderer_mode() {
  auto exe = platform::current_executable();
  if (!exe) return answer_failure("Cannot load the PDF renderer: " + exe.error().full_text());
  const std::string path = (exe->parent_path() / kPdfRendererModuleName).string();
  // Loaded for good: the process ends with the mode.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror may return null, in which case the path serves as the reason.
    const char* why = ::dlerror();
    return answer_failure("Cannot load the PDF renderer: " + std::string(why ? why : path));
  }
  using Entry = int (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kPdfRendererModuleEntry));
  if (entry == nullptr) return answer_failure("Cannot load the PDF renderer: " + path + " has no entry");
  return entry();
}

}  // namespace tarvo::pdf_renderer
