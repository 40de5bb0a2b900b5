// Every path resolver on any relative text, in a root holding links inside and out, dangling ones included;
// the root stands in for a data home too, whose uploads hold a link out.
// Properties: an accepted result lies inside the root lexically and where the kernel lands, and nothing is
// ever created outside the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/file_manager.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/upload_paths.h"
#include "storage/path_confinement.h"
#include "storage/path_ids.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace tarvo::storage;

namespace {

struct Fixture {
  tarvo::fuzz::ScratchDir scratch{"tarvo-fuzz-paths"};
  fs::path base, root, outside;
  Fixture() {
    base = scratch.path();
    fs::remove_all(base);
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "conversations" / "c1" / "uploads");
    fs::create_directories(root / "dir");
    fs::create_directories(root / "uploads" / "u1");
    fs::create_directories(root / "chat_attachments");
    fs::create_symlink(outside, root / "uploads" / "out");
    fs::create_directories(outside);
    fs::create_symlink(outside, root / "out");
    fs::create_symlink(outside / "missing", root / "dangling_out");
    fs::create_symlink(root / "dir" / "later", root / "dangling_in");
    fs::create_symlink("../..", root / "dir" / "up");
    fs::create_symlink(outside, root / "conversations" / "c1" / "out");
    root = fs::canonical(root);
  }
  bool outside_clean() const {
    std::error_code ec;
    return fs::is_empty(outside, ec) && !ec;
  }
  // Everything created during one input inside the root is removed again, so inputs stay independent.
  void reset_inside() {
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != "conversations" && name != "dir" && name != "out" && name != "dangling_out" &&
          name != "dangling_in" && name != "uploads" && name != "chat_attachments")
        fs::remove_all(it->path(), ec);
    }
  }
};

void check_inside(const fs::path& result, const fs::path& root) {
  // The kernel cuts a path at a NUL: "<root>/..\0" would open the root's parent.
  if (result.native().find('\0') != std::string::npos) std::abort();
  if (!lies_within(result.lexically_normal(), root)) std::abort();
  auto landed = path_landing(result);
  if (landed && !lies_within(*landed, root)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  const std::string rel(reinterpret_cast<const char*>(data), size);

  if (auto r = resolve_within_root(fx.root, rel)) check_inside(*r, fx.root);
  if (auto r = resolve_stored_file(fx.root, rel)) check_inside(*r, fx.root);

  tarvo::storage::file_store::FileEntry entry;
  entry.id = "f";
  entry.stored_path = rel;
  entry.storage_scope = "conversation";
  if (auto r = tarvo::storage::file_store::resolve_file_entry_path(fx.root, "c1", entry))
    check_inside(*r, fx.root / "conversations" / "c1");

  // An attached file's stored path of the data-home form stays in its folder of the data home.
  if (auto r = tarvo::storage::file_store::resolve_data_home_attachment(fx.root, rel)) {
    const fs::path normal = r->lexically_normal();
    if (!lies_within(normal, fx.root / "uploads") && !lies_within(normal, fx.root / "chat_attachments"))
      std::abort();
    check_inside(*r, fx.root);
  }
  if (auto reference = tarvo::storage::file_store::upload_reference(fx.root, rel)) {
    if (reference->empty()) std::abort();
  }

  if (auto id = ConversationId::parse(rel)) {
    if (!is_plain_path_component(id->str()) || id->str() != rel) std::abort();
    check_inside(fx.root / "conversations" / id->str(), fx.root / "conversations");
  }
  if (!fx.outside_clean()) std::abort();
  fx.reset_inside();
  return 0;
}
