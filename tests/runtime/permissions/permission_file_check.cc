// permission_file_check <user|workspace> FILE [--flush]: loads FILE the way the permission store loads
// that scope's permissions.json (the digests of workspace files come from the data home of TARVO_HOME) and
// prints, byte for byte, the text the next flush would write. With --flush it performs that flush.
//
// Built with the tests as its own program; it is not a test source of the runtime test executable.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/permissions/permission_store.h"
#include "storage/tarvo_home.h"

namespace {

int usage() {
  std::fputs("usage: permission_file_check <user|workspace> FILE [--flush]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::runtime::permissions;
  if (argc < 3 || argc > 4) return usage();
  const std::string kind = argv[1];
  if (kind != "user" && kind != "workspace") return usage();
  const bool flush = argc == 4;
  if (flush && std::strcmp(argv[3], "--flush") != 0) return usage();

  auto data_home = tarvo::storage::try_data_home_dir();
  if (!data_home) {
    std::fprintf(stderr, "permission_file_check: %s\n", data_home.error().full_text().c_str());
    return 1;
  }
  const std::filesystem::path file = argv[2];
  const auto digests = permission_digests_file(*data_home);
  const RuleSource scope = kind == "user" ? RuleSource::User : RuleSource::Workspace;
  PermissionStore store(scope == RuleSource::Workspace ? std::optional(file) : std::nullopt,
                        scope == RuleSource::User ? std::optional(file) : std::nullopt, digests);

  auto text = store.render_scope(scope);
  if (!text) {
    std::fprintf(stderr, "permission_file_check: %s\n", text.error().full_text().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  if (std::fflush(stdout) != 0) return 1;
  if (flush) {
    auto st = scope == RuleSource::User ? store.flush_user_permission_snapshot()
                                        : store.flush_workspace_permission_snapshot();
    if (!st) {
      std::fprintf(stderr, "permission_file_check: %s\n", st.error().full_text().c_str());
      return 1;
    }
  }
  return 0;
}
