/*
 * Resolves the address anew on each get, asking for the environment variable whenever set has
 * stored no override.
 */
#include "connector/im/shared/service_base_url.h"

#include <utility>

#include "platform/environment.h"

namespace tarvo::connector::im::shared {

namespace {
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
}  // namespace

std::string ServiceBaseUrl::get() const {
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so a concurrent set cannot change the string while it is read.
    if (set_) return *set_;
  }
  auto from_env = platform::env_var(env_name_);
  return without_trailing_slashes(from_env && !from_env->empty() ? *from_env : std::string(default_url_));
}

void ServiceBaseUrl::set(std::string base) {
  std::lock_guard lock(mutex_);
  if (base.empty())
    set_.reset();
  else
    set_ = without_trailing_slashes(std::move(base));
}

}  // namespace tarvo::connector::im::shared
