#pragma once
// The base address of an IM platform's outside service: set for the process (tests point it at a loopback
// peer), else its TARVO_<SERVICE>_BASE_URL environment variable, else the public default; never with a
// trailing slash.
#include <mutex>
#include <optional>
#include <string>

namespace tarvo::connector::im::shared {

class ServiceBaseUrl {
 public:
  ServiceBaseUrl(const char* env_name, const char* default_url)
      : env_name_(env_name), default_url_(default_url) {}
  std::string get() const;
  // Empty: back to the environment's or the default.
  void set(std::string base);

 private:
  const char* env_name_;
  const char* default_url_;
  mutable std::mutex mutex_;
  std::optional<std::string> set_;  // guarded by `mutex_`
};

}  // namespace tarvo::connector::im::shared
