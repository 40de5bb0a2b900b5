#pragma once
// Whether a text names one of a list of keywords: ASCII keywords only as whole words (no ASCII letter,
// digit or "_" right before or after), any other keyword anywhere.
#include <initializer_list>
#include <string_view>

namespace tarvo::runtime::chat {

bool contains_any_keyword(std::string_view text, std::initializer_list<std::string_view> keywords);
// The same for one keyword; an empty one is never found.
bool contains_keyword(std::string_view text, std::string_view keyword);

}  // namespace tarvo::runtime::chat
