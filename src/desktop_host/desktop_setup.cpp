#include "desktop_host/desktop_setup.h"

#include "cli_startup.h"

namespace tarvo::desktop {

Status desktop_setup_hook(const std::filesystem::path& data_home) {
  return cli::ensure_user_data_dirs(data_home);
}

}  // namespace tarvo::desktop
