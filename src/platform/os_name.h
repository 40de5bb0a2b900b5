#pragma once
// The operating system this build runs on, as the model is told it.
#include <string_view>

namespace tarvo::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOsName = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#else
inline constexpr std::string_view kOsName = "linux";
#endif

}  // namespace tarvo::platform
