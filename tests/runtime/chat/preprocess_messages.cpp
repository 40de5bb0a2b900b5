/*
 * Bridges the tests' plain calls to the preprocessing coroutine, blocking the caller until its
 * result arrives.
 */
#include "runtime/chat/preprocess_messages.h"

#include "common/async/block_on.h"

namespace tarvo::runtime::chat::testing {

PreprocessResult Turn::run(PreprocessRequest r) {
  return async::block_on(runtime_.executor(), preprocess_turn_history(std::move(r)));
}

}  // namespace tarvo::runtime::chat::testing
