#pragma once
// Markdown replies rewritten into the text conventions of WhatsApp chats: a line converter for the few
// block markers and inline forms models use, leaving every other character as it was. It cannot fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::connector::im::whatsapp {

std::string markdown_to_whatsapp(std::string_view text);
// "**x**" -> "*x*" (recursively), "*x*" -> "_x_".
std::string convert_whatsapp_emphasis(std::string_view text);
// The first position at or after `start` holding `byte`.
std::optional<std::size_t> find_byte_from(std::string_view bytes, std::size_t start, char byte);

}  // namespace tarvo::connector::im::whatsapp
