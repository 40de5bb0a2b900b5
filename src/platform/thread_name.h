#pragma once
// Thread names: the operating system keeps a short form, the full name stays available to the program.
#include <string>
#include <string_view>

namespace tarvo::platform {

// Names the calling thread. The OS gets at most 15 bytes (cut at a UTF-8 character boundary);
// `current_thread_name` returns the full name.
void set_thread_name(std::string_view name);

// The full name given to the calling thread by set_thread_name, or empty.
const std::string& current_thread_name();

// The longest prefix of `name` of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view os_thread_name(std::string_view name, std::size_t max_bytes = 15);

}  // namespace tarvo::platform
