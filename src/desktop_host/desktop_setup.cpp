#include "desktop_host/desktop_setup.h"

#include "data_home_setup.h"

namespace tarvo::desktop {

Status desktop_setup_hook(const std::filesystem::path& data_home) {
  return startup::ensure_user_data_dirs(data_home);
}

}  // namespace tarvo::desktop
