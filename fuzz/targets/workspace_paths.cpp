// The workspace folder's resolvers on any requested text, in a workspace holding links inside and out,
// dangling ones included. Properties: a relative path that is accepted has no root, drive or ".."; a
// resolved file, a listing and an artifact's relative path never lead outside the workspace; nothing is
// created anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/path_confinement.h"
#include "web_api/files/workspace_files.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct Fixture {
  tarvo::fuzz::ScratchDir scratch{"tarvo-fuzz-workspace"};
  fs::path base, ws, outside;
  Fixture() {
    base = scratch.path();
    fs::remove_all(base);
    ws = base / "ws";
    outside = base / "outside";
    fs::create_directories(ws / "dir");
    fs::create_directories(outside);
    std::ofstream(ws / "dir" / "f.txt") << "f";
    std::ofstream(outside / "o.txt") << "o";
    fs::create_symlink(outside, ws / "out");
    fs::create_symlink(outside / "o.txt", ws / "out.txt");
    fs::create_symlink(ws / "gone", ws / "dangling");
    fs::create_symlink("../..", ws / "dir" / "up");
    ws = fs::canonical(ws);
  }
  std::size_t count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  static const std::size_t entries = fx.count();
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = tarvo::web_api::workspace_relative_path(text)) {
    if (parsed->is_absolute() || parsed->has_root_name()) std::abort();
    for (const auto& part : *parsed)
      if (part == ".." || part == "/") std::abort();
  }
  if (auto file = tarvo::web_api::resolve_workspace_file_in(fx.ws, text)) {
    if (!tarvo::storage::lies_within(*file, fx.ws)) std::abort();
  }
  if (auto listed = tarvo::web_api::list_workspace_directory(fx.ws, text)) {
    for (const auto& entry : *listed)
      if (entry.accessible && entry.name == "o.txt") std::abort();
  }
  if (auto relative = tarvo::web_api::resolve_workspace_artifact(fx.ws, "/" + text)) {
    if (relative->empty() || relative->front() == '/' || relative->find("..") == 0) std::abort();
  }
  if (fx.count() != entries) std::abort();
  return 0;
}
