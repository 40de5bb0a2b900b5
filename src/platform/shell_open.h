#pragma once
// Handing a path to the desktop: open it with its default application, or show it in the file manager.
// Here it is `xdg-open` (the reveal asks the file manager's ShowItems over D-Bus first and falls back to
// opening the containing folder). With TARVO_OPENER_PROGRAM set, that program runs instead with the
// arguments "open" or "reveal" and the path.
//
// Both block until the opener ends (xdg-open ends once the application has been started).
#include <filesystem>

#include "common/result.h"

namespace tarvo::platform {

// A failure's os_code is the opener's exit status (127 when it could not be started).
Status open_path(const std::filesystem::path& path);
Status reveal_path(const std::filesystem::path& path);

}  // namespace tarvo::platform
