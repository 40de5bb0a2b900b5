/*
 * Checks and repairs single file names, byte by byte, against the Windows naming rules.
 * validate_file_name runs its checks in a fixed order and returns the first failure, while
 * sanitize_file_name rewrites a name instead of refusing it. Both are stateless, and neither calls
 * the other.
 */
#include "common/file_name.h"

#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tarvo {

Status validate_file_name(std::string_view name) {
  if (name.empty()) return fail("filename is empty");
  if (name.size() > 200) return fail(fmt::format("filename too long ({} bytes, max 200)", name.size()));
  if (name == "." || name == "..") return fail(fmt::format("filename '{}' is reserved", name));
  if (name.back() == '.' || name.back() == ' ')
    return fail(fmt::format("filename '{}' has trailing dot or space (rejected by Windows)", name));
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20)
      return fail(fmt::format("filename '{}' contains a control character", name));
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return fail(fmt::format("filename '{}' contains forbidden character '{}'", name, c));
  }
  // The cut is at the first dot, so "con.tar.gz" gives "con", which the ASCII upcasing turns into
  // "CON" and the table refuses. A name without a dot is compared whole.
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 22> kDevices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto device : kDevices)
    if (stem == device) return fail(fmt::format("filename '{}' uses a Windows reserved name", name));
  return {};
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // The range test comes first because strchr also finds the terminating NUL; a zero byte is
    // already caught by u < 0x20.
    bool replace = u < 0x20 || std::strchr("<>:\"/\\|?*", c) != nullptr;
    out += replace ? '_' : c;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "_";
  return out;
}

}  // namespace tarvo
