#pragma once
// Text of a child process's output stream, whose encoding we do not control: UTF-8, UTF-16 with a
// byte-order mark, or GBK from a Chinese console. The bytes are read both as UTF-8 and as the legacy
// encoding, and UTF-8 wins unless its reading looks like misread GBK.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::runtime::run {

// Never fails; malformed sequences of the chosen reading are U+FFFD.
std::string decode_console_output(std::string_view bytes);

// Characters in U+3400..U+4DBF, U+4E00..U+9FFF and U+F900..U+FAFF of a UTF-8 text.
std::size_t count_cjk_ideographs(std::string_view text);

}  // namespace tarvo::runtime::run
