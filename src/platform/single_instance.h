#pragma once
// One running instance per user: an exclusive flock on a lock file, and a Unix socket beside it on which the
// running instance receives the command lines of later starts. A lock file left by a process that ended
// holds no lock, so the next start becomes the instance (and replaces the stale socket).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::platform {

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves later starts on a thread of its own: each one's argv goes to `on_args`.
  void serve(std::function<void(std::vector<std::string> args)> on_args);

 private:
  friend struct SingleInstanceAccess;
  SingleInstance() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Either this process is now the instance, or the running one got `args` (and this one should end).
struct SingleInstanceOutcome {
  std::unique_ptr<SingleInstance> instance;  // null: the args were handed to the running instance
};

Result<SingleInstanceOutcome> acquire_single_instance(const std::filesystem::path& lock_path,
                                                      const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& args);

}  // namespace tarvo::platform
