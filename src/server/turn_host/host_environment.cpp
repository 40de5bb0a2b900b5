#include "server/turn_host/host_environment.h"

#include <fstream>
#include <sstream>

namespace tarvo::server::turn_host {

std::filesystem::path managed_runtime_current_folder(const std::filesystem::path& python) {
  std::filesystem::path prefix;
  bool after_versions = false;
  for (const auto& part : python) {
    prefix /= part;
    if (after_versions) return prefix;
    if (part == "versions") after_versions = true;
  }
  return python.has_parent_path() ? python.parent_path() : python;
}

std::string load_shared_memory(const std::filesystem::path& store_root) {
  std::ifstream in(store_root / "shared" / "cognitive" / "mem.md", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return text.str();
}

}  // namespace tarvo::server::turn_host
