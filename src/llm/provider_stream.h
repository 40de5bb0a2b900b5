#pragma once
// A provider stream: the items of one model reply, pulled one at a time until it reports its end. Dropping
// it closes it (and releases the answer body).
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/model_request.h"

namespace tarvo::llm {

class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  // The next item, or nullopt once the stream has ended.
  virtual async::Task<std::optional<StreamEvent>> next() = 0;
};

using ProviderStreamBox = std::unique_ptr<ProviderStream>;

// An answer body as it arrives: a chunk, nullopt at its end, or a read failure.
class ByteChunkSource {
 public:
  virtual ~ByteChunkSource() = default;
  virtual async::Task<Result<std::optional<std::string>>> next_chunk() = 0;
};

}  // namespace tarvo::llm
