// The permissions.json reader on any bytes: it never fails, and what it reads as a snapshot or in the flat
// legacy form is written back and read again to the same scope content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/permissions/permission_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::runtime::permissions;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const LoadedPermissionFile loaded = parse_permission_file_text(std::move(bytes), RuleSource::User);
  if (loaded.form == PermissionFileForm::Unreadable) {
    if (!(loaded.set == PermissionRuleSet{})) std::abort();
    return 0;
  }
  auto text = render_permission_store_snapshot(snapshot_of(loaded.set, RuleSource::User));
  if (!text) std::abort();  // read text is UTF-8, so it can always be written
  const LoadedPermissionFile again = parse_permission_file_text(*text, RuleSource::User);
  if (again.form != PermissionFileForm::Snapshot || !(again.set == loaded.set)) std::abort();
  return 0;
}
