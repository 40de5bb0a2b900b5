/*
 * Takes the requested persona id when a purely textual check accepts it, and the active id as it
 * stands otherwise; neither function looks at the disk.
 */
#include "server/turn_host/persona_choice.h"

namespace tarvo::server::turn_host {

bool is_usable_persona_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

std::string choose_persona_id(const std::optional<std::string>& requested, const std::string& active) {
  if (requested && is_usable_persona_id(*requested)) return *requested;
  return active;
}

}  // namespace tarvo::server::turn_host
