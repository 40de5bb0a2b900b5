// The updater's outside inputs: a manifest (any JSON) gives an offer or an error; a package (any bytes) is
// unpacked or refused, and what it unpacks is only regular files, folders and links inside the staging
// folder, files and folders with no mode beyond 0755 (no setuid, setgid or sticky bit). The first byte picks
// which of the two the rest is.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "updater/check.h"
#include "updater/package_install.h"
#include "updater/semver.h"
#include "updater/signature.h"

namespace {

namespace fs = std::filesystem;

void check_unpacked(const fs::path& staging) {
  std::error_code ec;
  const fs::path real = fs::canonical(staging, ec);
  if (ec) return;
  for (auto it = fs::recursive_directory_iterator(real, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link's target, resolved, stays inside (or dangles inside).
      const fs::path target = fs::weakly_canonical(it->path(), ec);
      if (!ec && target.string().rfind(real.string(), 0) != 0) std::abort();
      ec.clear();
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
    if ((st.st_mode & 07777 & ~0755u) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::updater;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto manifest = nlohmann::json::parse(rest, nullptr, false);
    if (manifest.is_discarded()) return 0;
    static constexpr std::array<const char*, 2> kKeys = {"linux-x86_64", "linux-x64"};
    const auto running = parse_semver("1.0.6");
    if (auto offer = read_manifest_offer(manifest, kKeys, *running, "stable"); offer && *offer)
      (void)serialize_available_update(**offer);
    (void)decode_public_key(rest);
    return 0;
  }
  static const tarvo::fuzz::ScratchDir scratch("fuzz-updater-package");
  const fs::path staging = scratch.path() / "staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (extract_package(rest, staging)) check_unpacked(staging);
  fs::remove_all(staging, ec);
  return 0;
}
