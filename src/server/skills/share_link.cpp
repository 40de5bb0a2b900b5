/*
 * Finds a share id in pasted text and, independently, copies a skill's folder tree. The search
 * goes from the strictest reading to the loosest, and each candidate must pass is_skill_share_id
 * before it is returned. The copy calls itself for each subfolder and hands the first error it
 * meets up through the levels.
 */
#include "server/skills/share_link.h"

#include <array>
#include <system_error>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"

namespace tarvo::server::skills {

namespace fs = std::filesystem;

bool is_skill_share_id(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text) {
    // Plain ASCII ranges do not depend on the locale, and the bytes of a multi-byte UTF-8
    // character fail them.
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> extract_skill_share_id(std::string_view input) {
  const std::string_view text = unicode::trim(input);
  if (is_skill_share_id(text)) return std::string(text);
  static constexpr std::array<std::string_view, 5> kKeys = {
      "storage_id=", "storageId=", "skill_share=", "skillShare=", "sid="};
  // The order of kKeys decides when several keys carry an id; a key whose value is no id passes
  // the turn to the next one.
  for (auto key : kKeys) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view value = text.substr(at + key.size());
    // "storage_id=abcdefghij123456&x=1" gives "abcdefghij123456"; with no delimiter the value runs
    // to the end of the text.
    value = value.substr(0, value.find_first_of("&#/?"));
    value = unicode::trim(value);
    if (is_skill_share_id(value)) return std::string(value);
  }
  // The fragment goes first, then the query, then trailing slashes, which would otherwise leave an
  // empty last segment: "/s/abcdefghij123456/?a=b#top" ends as "abcdefghij123456".
  std::string_view rest = text.substr(0, text.find('#'));
  rest = rest.substr(0, rest.find('?'));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (const std::size_t slash = rest.rfind('/'); slash != std::string_view::npos)
    rest = rest.substr(slash + 1);
  if (is_skill_share_id(rest)) return std::string(rest);
  return std::nullopt;
}

Status copy_skill_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(platform::os_error("create " + destination.string(), ec.value()));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(platform::os_error("read " + source.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(platform::os_error("read entry in " + source.string(), ec.value()));
    const fs::path entry = it->path();
    const fs::path target = destination / entry.filename();
    std::error_code type_ec;
    // Must precede the is_directory test, which follows links: a link to a parent folder would
    // otherwise send the recursion round in circles.
    if (fs::is_symlink(fs::symlink_status(entry, type_ec))) {
      TLOG_WARN(kSkillShareTarget, "Skipping symlink during copy: {}", entry.string());
      continue;
    }
    if (fs::is_directory(entry, type_ec)) {
      if (auto copied = copy_skill_dir_recursive(entry, target); !copied) return copied;
      continue;
    }
    // Without overwrite_existing a file already at the target would be an error. copy_file accepts
    // regular files only, so a socket or FIFO in the tree ends the copy with an error.
    fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(platform::os_error("copy " + entry.string() + " to " + target.string(), ec.value()));
  }
  return {};
}

}  // namespace tarvo::server::skills
