#pragma once
// Which persona a turn's prompt uses: the request's persona id when it is a safe file name, else the
// account's active persona.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::server::turn_host {

// Refuses ids that could leave the personas folder: empty, ".", "..", or holding "/", "\" or ":".
bool is_usable_persona_id(std::string_view id);

std::string choose_persona_id(const std::optional<std::string>& requested, const std::string& active);

}  // namespace tarvo::server::turn_host
