#pragma once
// Splitting a text into words as a POSIX shell splits a command line, without expansions. Used for the
// front matter's word lists and for a skill call's argument string.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::plugin::skill {

// Blanks, tabs and line feeds separate words; single quotes are literal; inside double quotes a backslash
// escapes only $ ` " \ and a line feed; outside quotes it makes the next character literal (a trailing one
// stays); backslash-line feed joins lines; "#" at the start of a word comments to the end of the line.
// A quote left open fails with "missing closing quote".
Result<std::vector<std::string>> split_shell_words(std::string_view text);

// Words separated by runs of Unicode white space; quotes and backslashes are ordinary characters.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace tarvo::plugin::skill
