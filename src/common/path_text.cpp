/*
 * Renders text and paths as quoted, escaped strings, and turns a stored name into a relative path
 * or an error. The quoting walks the text one code point at a time and escapes what would not show
 * plainly, while the path check splits on both kinds of slash and rebuilds the path from the
 * components it accepts.
 */
#include "common/path_text.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/percent_coding.h"
#include "common/unicode.h"

namespace tarvo {

bool is_printable_char(char32_t cp) {
  // The plain space has to pass before the switch, whose space-separator case rejects it along
  // with others such as U+00A0.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t cp = unicode::next_scalar(text, next);
    const std::size_t len = next - i;
    // U+FFFD can come from bad bytes or stand in the text itself; its own three-byte encoding
    // marks the second case, which is printed as it is.
    if (cp == U'\uFFFD' && text.substr(i, len) != "\xEF\xBF\xBD") {
      // Not UTF-8: every byte of the bad sequence shows as its hex value.
      for (; i < next; ++i) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      first = false;
      continue;
    }
    switch (cp) {
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default: {
        bool escape =
            !is_printable_char(cp) || (first && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND));
        if (escape) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
      }
    }
    first = false;
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

namespace {

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

}  // namespace

Result<std::filesystem::path> normalize_relative_path(std::string_view stored_name) {
  auto unsafe = [&] { return fail(Error("unsafe path component in " + std::string(stored_name))); };
  if (!stored_name.empty() && (stored_name.front() == '/' || stored_name.front() == '\\')) return unsafe();
  // "..\0" is no ".." here but is one to the kernel, which cuts the path at the NUL.
  if (stored_name.find('\0') != std::string_view::npos) return unsafe();
  std::filesystem::path out;
  std::size_t start = 0;
  bool first = true;
  while (start <= stored_name.size()) {
    std::size_t end = stored_name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = stored_name.size();
    std::string_view part = stored_name.substr(start, end - start);
    if (first && is_drive_prefix(part)) return unsafe();
    first = false;
    if (part == "..") return unsafe();
    // A part holds no separator, so appending it extends the path and cannot replace it as an
    // absolute one would. Empty and "." parts drop out: "a//b\.\c" gives a/b/c.
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  // Reached for "", "." and "./", whose parts all drop out.
  if (out.empty()) return fail(Error("empty path"));
  return out;
}

std::string percent_encode_segment(std::string_view text) { return percent_encode(text); }

}  // namespace tarvo
