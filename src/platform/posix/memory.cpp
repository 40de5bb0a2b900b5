#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvo::platform {

void return_free_memory() {
#if defined(__GLIBC__)
  // The allocator keeps freed pages of every arena mapped; trimming hands them back.
  (void)::malloc_trim(0);
#endif
}

}  // namespace tarvo::platform
