#include "runtime/tools/saved_output_file.h"

#include <system_error>

namespace tarvo::runtime::tools {

SavedOutputFile::~SavedOutputFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // already moved or gone: nothing to do
}

}  // namespace tarvo::runtime::tools
