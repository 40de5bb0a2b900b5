// The managed runtimes' outside inputs: a manifest (any text) is read and checked or refused; an archive
// (any bytes, as a tar.gz or a zip by the first byte) is unpacked or refused, and what it unpacks stays in
// its folder, holds no link, device or FIFO, and no file with a setuid, setgid or sticky bit or writable by
// others.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "runtime/managed_runtimes/installer.h"
#include "runtime/managed_runtimes/manifest.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

void check_unpacked(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
    if (S_ISREG(st.st_mode) && (st.st_mode & (07000 | 0022)) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::runtime::managed_runtimes;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 3 == 0) {
    if (auto manifest = deserialize_RuntimeManifest(rest)) {
      if (validate_runtime_manifest(*manifest)) {
        for (const auto& [name, spec] : manifest->runtimes)
          (void)platform_artifact(manifest->runtimes, name, host_runtime_platform());
      }
    }
    return 0;
  }
  static const tarvo::fuzz::ScratchDir scratch("fuzz-runtime-archives");
  const fs::path root = scratch.path() / "root";
  const fs::path archive = scratch.path() / (data[0] % 3 == 1 ? "runtime.tar.gz" : "runtime.zip");
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(rest.data(), static_cast<std::streamsize>(rest.size()));
  (void)extract_runtime_archive(archive, root);
  check_unpacked(scratch.path());
  for (const auto& entry : fs::directory_iterator(scratch.path(), ec)) {
    const auto name = entry.path().filename();
    if (name != "root" && name != "runtime.tar.gz" && name != "runtime.zip") std::abort();  // written beside
  }
  fs::remove_all(root, ec);
  return 0;
}
