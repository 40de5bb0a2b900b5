#pragma once
// Where the managed Node, Python and uv runtimes are right now. A capability context may hold one shared
// resolver; the shell tools then put the managed runtimes first on the commands' PATH. Any thread may call
// resolve() at any time.
#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/resolver.h"

namespace tarvo::runtime::managed_runtimes {

class ManagedRuntimeResolver {
 public:
  virtual ~ManagedRuntimeResolver() = default;
  virtual tl::expected<ManagedRuntimePaths, RuntimeDependencyError> resolve() const = 0;
};

using SharedManagedRuntimeResolver = std::shared_ptr<const ManagedRuntimeResolver>;

// The resolver over one bundle folder: each call reads the current install afresh.
SharedManagedRuntimeResolver make_bundle_runtime_resolver(std::filesystem::path bundle_dir);

}  // namespace tarvo::runtime::managed_runtimes
