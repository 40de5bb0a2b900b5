#pragma once
// Removal of tool-call markup that a model leaked into the plain text of an answer or a title.
#include <string>
#include <string_view>

namespace tarvo {

// Each "<function_calls>", "<invoke ", "<invoke>", "<tool_call>" and "<tool_calls>" block (taken in that
// order, one kind at a time) is removed up to and including the first matching closing tag after it; an
// opening tag without a closing tag cuts the text there. The result is trimmed of Unicode white space at
// both ends. Stateless and thread-safe.
std::string strip_tool_call_markup(std::string_view text);

}  // namespace tarvo
