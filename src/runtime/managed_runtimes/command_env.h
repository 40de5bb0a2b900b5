#pragma once
// Runs each managed executable once with "--version", its own folder first on the child's PATH, under a
// time-out, and collects the version texts.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"

namespace tarvo::runtime::managed_runtimes {

struct RuntimeVersionProbe {
  std::string name;
  std::filesystem::path executable;
};

// The child's PATH: `folder` once, at the front of `inherited` (folder alone without a PATH).
std::string compose_probe_path(const std::filesystem::path& folder, const std::optional<std::string>& inherited);

tl::expected<std::map<std::string, std::string>, RuntimeHealthCheckError> build_command_env(
    std::chrono::milliseconds timeout, const std::vector<RuntimeVersionProbe>& probes);

}  // namespace tarvo::runtime::managed_runtimes
