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

  // Serves later starts on a thread of its own: each one's argv goes to `on_args`; a peer that sends
  // something else, or leaves before the answer, is told to `on_refused` (for the log) and never ends the
  // instance.
  void serve(std::function<void(std::vector<std::string> args)> on_args,
             std::function<void(std::string why)> on_refused = {});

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

// Arguments that are not UTF-8 text are refused with an error naming the first one.
Result<SingleInstanceOutcome> acquire_single_instance(const std::filesystem::path& lock_path,
                                                      const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& args);

}  // namespace tarvo::platform
