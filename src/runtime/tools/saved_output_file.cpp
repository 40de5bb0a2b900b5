#include "runtime/tools/saved_output_file.h"

#include <system_error>

#include "platform/memory.h"

namespace tarvo::runtime::tools {

SavedOutputFile::~SavedOutputFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // already moved or gone: nothing to do
  // The end of an answer too large to show whole: what its holders free goes back to the system, not to
  // arenas that keep it resident.
  platform::return_free_memory_soon();
}

}  // namespace tarvo::runtime::tools
