/*
 * Rethrows a captured exception to read its text: std::runtime_error("disk full") becomes
 * "blocking task failed: disk full"; other thrown types get a fixed text.
 */
#include "common/async/run_blocking.h"

#include <stdexcept>
#include <string>

namespace tarvo::async::detail {

Error blocking_exception_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string("blocking task failed: ") + ex.what());
  } catch (...) {
    return Error("blocking task failed: unknown exception");
  }
}

}  // namespace tarvo::async::detail
