#pragma once
// block_on declared without Asio's co_spawn, for a helper template in a header that blocks on a task:
// the unit that instantiates the helper includes common/async/block_on.h, which defines it.
#include "common/async/task_fwd.h"

namespace tarvo::async {

template <class T>
T block_on(Executor ex, Task<T> task);

}  // namespace tarvo::async
