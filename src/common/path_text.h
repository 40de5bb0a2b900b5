#pragma once
// Quoted ("debug") forms of texts and paths as log lines and error messages show them: between double
// quotes, with the quote and the backslash escaped by a backslash, tab, carriage return, line feed and NUL as
// \t \r \n \0, other characters that do not print (control, format, separator and unassigned characters, a
// combining mark at the start) as \u{hex}, and bytes that are not UTF-8 as \xHH. Everything else, Chinese
// text included, stands as it is: C:\Users\a "b" becomes "C:\\Users\\a \"b\"".
// Also the one splitter of relative names that come from outside (archive entries, synchronised names).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo {

std::string debug_quoted(std::string_view text);

// A character the quoted forms show as it is: a space, or one that is not a control, format, surrogate,
// private-use, unassigned or separator character.
bool is_printable_char(char32_t cp);

// The quoted form of a path, used whenever a path appears inside a log message.
std::string quoted_path(const std::filesystem::path& path);

// None, or Some("...") around the quoted form: how an optional text shows in log lines.
std::string debug_optional(const std::optional<std::string>& text);

// Splits a stored name at "/" and "\\", drops "." components; a root, drive or UNC prefix or ".." fails
// with "unsafe path component in <name>", nothing left with "empty path".
Result<std::filesystem::path> normalize_relative_path(std::string_view stored_name);

// Every byte other than the ASCII letters, the digits and "-", ".", "_", "~" as "%" and two upper-case hex
// digits, so that any text can stand in one path segment or URL segment ("a/b" becomes "a%2Fb").
std::string percent_encode_segment(std::string_view text);

}  // namespace tarvo
