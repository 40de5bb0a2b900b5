// Runtime options of the sanitizer test build, compiled into every test program, so that a plain `ctest`
// (without the environment scripts/run-tests.sh exports) stops at the first report, checks leaks and
// ignores the caches system libraries keep for the whole process. The environment still overrides them.
#include "tarvo_build_path_literals.h"

#if defined(__SANITIZE_ADDRESS__)

#define TARVO_SANITIZER_SUPPRESSIONS TARVO_SOURCE_DIR_LITERAL "/sanitizers/"

extern "C" {
const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0";
}
const char* __lsan_default_options() { return "suppressions=" TARVO_SANITIZER_SUPPRESSIONS "lsan.supp"; }
const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" TARVO_SANITIZER_SUPPRESSIONS "ubsan.supp";
}
}

#endif
