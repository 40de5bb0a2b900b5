#pragma once
// Installing the cached package: the package read whole, a fresh check of the chosen channel that must
// still offer exactly the cached version, the signature verified against that offer's text with the
// build's key, then the package installed. Four stages go to the front end as "updater:install-progress".
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "updater/channel.h"
#include "updater/download.h"
#include "updater/fetch.h"

namespace tarvo::updater {

struct InstallTarget {
  CheckTarget check;
  std::string public_key;             // the key line; empty: not configured
  std::filesystem::path install_dir;  // the program folder the package replaces
};

// The running program's: its check target, the build's key and TARVO_UPDATER_INSTALL_DIR, else the folder
// of the running executable.
InstallTarget program_install_target();

async::Task<Result<nlohmann::ordered_json>> updater_install_cached(std::filesystem::path data_home,
                                                                   InstallTarget target, std::string version,
                                                                   UpdateChannel source, EventEmitter emit);

}  // namespace tarvo::updater
