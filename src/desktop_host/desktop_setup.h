#pragma once
// What the desktop program prepares on disk when its window framework starts.
#include <filesystem>

#include "common/result.h"

namespace tarvo::desktop {

// Creates the data folders of the data home.
Status desktop_setup_hook(const std::filesystem::path& data_home);

}  // namespace tarvo::desktop
