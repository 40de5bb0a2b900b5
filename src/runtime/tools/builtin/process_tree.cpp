#include "runtime/tools/builtin/process_tree.h"

#include "common/async/run_blocking.h"

namespace tarvo::runtime::tools::builtin {

async::Task<void> kill_process_tree(std::shared_ptr<platform::Child> child) {
  auto work = [child] {
    (void)child->kill_tree();
    (void)child->wait_for(kTreeKillWait);
  };
  (void)co_await async::run_blocking(std::move(work));
}

}  // namespace tarvo::runtime::tools::builtin
