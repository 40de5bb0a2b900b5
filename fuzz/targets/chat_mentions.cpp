// The turn's text readers on any text: requested output files, skill links, deliverable requests and
// artifact link targets in a workspace holding links out of it. Properties: every requested file passes the
// reader's own mention rule (a safe relative name with a dotted file name), listed once in byte order; every skill id is absolute; a resolved artifact
// lies inside the workspace where the kernel lands.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/chat/artifact_delivery.h"
#include "runtime/chat/context_builder.h"
#include "runtime/chat/safeguard.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace tarvo::runtime::chat;

namespace {

struct Workspace {
  tarvo::fuzz::ScratchDir scratch{"tarvo-fuzz-mentions"};
  fs::path base, root, outside;
  Workspace() {
    base = scratch.path();
    fs::remove_all(base);
    root = base / "ws";
    outside = base / "outside";
    fs::create_directories(root / "out");
    fs::create_directories(outside);
    std::ofstream(root / "out" / "report.md") << "report";
    std::ofstream(outside / "secret.md") << "secret";
    fs::create_symlink(outside, root / "away");
    fs::create_symlink(outside / "secret.md", root / "secret.md");
    root = fs::canonical(root);
  }
};

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The reader's own rule for a safe relative name: no root, no drive, no component that is "..". A name
// that only starts with dots ("..d") is a legitimate one.
bool climbs_out(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return true;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return true;
    pos = slash + 1;
  }
  return false;
}

// What the reader guarantees of a requested file: the checks it makes after trimming and stripping the
// ends (trimming happens first, so the name may still start with a blank: the rule is not idempotent).
bool follows_mention_rule(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.size() >= 181) return false;
  if (name.find("://") != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.find('\\') != std::string::npos || climbs_out(name)) return false;
  // The last component as Windows path rules count them: empty parts and "." parts (but a leading ".")
  // fall away.
  std::string last;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(pos, slash - pos);
    if (!part.empty() && (part != "." || first)) last = part;
    first = false;
    pos = slash + 1;
  }
  return !last.empty() && last != "." && last.find('.') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace ws;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto files = collect_requested_output_files(text);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0 && !(files[i - 1] < files[i])) std::abort();
    if (!follows_mention_rule(files[i])) std::abort();
  }
  for (const std::string& id : extract_skill_ids(text)) {
    if (id.empty() || id.back() == '/' || id.find('\0') != std::string::npos) std::abort();
    if (id[0] != '/' && !(id.size() >= 3 && id[1] == ':' && id[2] == '/' && id[0] >= 'A' && id[0] <= 'Z')) std::abort();
  }
  (void)request_asks_for_deliverable(text);
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
  if (auto resolved = resolve_artifact_target(text, ws.root, start)) {
    if (!inside(*resolved, ws.root) || !inside(fs::canonical(*resolved), ws.root)) std::abort();
  }
  const auto delivered = deliver_artifact_links("export it", text, ws.root, {}, start);
  for (const auto& path : delivered.delivered)
    if (!inside(path, ws.root)) std::abort();
  return 0;
}
