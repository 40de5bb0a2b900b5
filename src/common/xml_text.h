#pragma once
// Text placed inside the XML-like blocks that the model reads (task notifications, steering notes).
#include <string>
#include <string_view>

namespace tarvo {

// "&" first, so the entities of "<" and ">" are not escaped again; quotes and white space stay as they are.
std::string escape_xml_text(std::string_view text);
// The same for a value inside double quotes: also '"' as "&quot;".
std::string escape_xml_attribute(std::string_view text);

}  // namespace tarvo
