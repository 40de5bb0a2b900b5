/*
 * Translates between cloud logical keys and local record ids, both directions reading one table of
 * copy forms. local_record_id moves the item id from the middle of a copy key to the end of the
 * local id, and record_logical_key cuts it off there to rebuild the key. The two must change
 * together, or a scanned copy would come back under another key.
 */
#include "server/cloud_sync/record_copy_ids.h"

#include <array>

#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/projects/cloud_item_paths.h"

namespace tarvo::server::cloud_sync {

namespace {

struct CopyForm {
  std::string_view folder;  // the key's first component
  std::string_view mark;    // between the record id and the copy's item id here
};
constexpr std::array<CopyForm, 2> kForms{
    {{".cloud-conflicts", "-conflict-"}, {".cloud-restored", "-restored-"}}};
// Counted back from the end of a local id, so a mark inside the record id in front does not
// mislead the split.
constexpr std::size_t kItemIdBytes = 31;

}  // namespace

Result<std::string> local_record_id(std::string_view logical_key) {
  if (validate_cloud_record_id(logical_key)) return std::string(logical_key);
  for (const auto& form : kForms) {
    if (!logical_key.starts_with(form.folder) || logical_key.size() <= form.folder.size() ||
        logical_key[form.folder.size()] != '/')
      continue;
    const std::string_view rest = logical_key.substr(form.folder.size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const std::string_view item_id = rest.substr(0, slash);
    const std::string_view record_id = rest.substr(slash + 1);
    if (!projects::is_cloud_item_id(item_id) || !validate_cloud_record_id(record_id)) break;
    std::string local(record_id);
    local += form.mark;
    local += item_id;
    // Both parts passed alone, but the joined id is longer and must pass again.
    if (auto valid = validate_cloud_record_id(local); !valid) return fail(valid.error());
    return local;
  }
  // Malformed copy keys land here too; the check runs again to get the error the first test
  // dropped.
  if (auto valid = validate_cloud_record_id(logical_key); !valid) return fail(valid.error());
  return std::string(logical_key);
}

std::string record_logical_key(std::string_view local_id) {
  for (const auto& form : kForms) {
    // Both marks take 10 bytes, so an id needs at least 42: at 41 no byte would be left for the
    // record id.
    if (local_id.size() <= kItemIdBytes + form.mark.size()) continue;
    const std::string_view item_id = local_id.substr(local_id.size() - kItemIdBytes);
    const std::string_view marked = local_id.substr(0, local_id.size() - kItemIdBytes);
    if (!marked.ends_with(form.mark) || !projects::is_cloud_item_id(item_id)) continue;
    const std::string_view record_id = marked.substr(0, marked.size() - form.mark.size());
    std::string key(form.folder);
    key += '/';
    key += item_id;
    key += '/';
    key += record_id;
    return key;
  }
  return std::string(local_id);
}

}  // namespace tarvo::server::cloud_sync
