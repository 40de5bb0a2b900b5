#include "platform/thread_name.h"

#include <pthread.h>

namespace tarvo::platform {

namespace {
thread_local std::string t_full_name;
}

std::string_view os_thread_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut lands on the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_thread_name(std::string_view name) {
  t_full_name.assign(name);
  std::string short_name(os_thread_name(name));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

const std::string& current_thread_name() { return t_full_name; }

}  // namespace tarvo::platform
