#pragma once
// The host side of an Office-to-PDF conversion: the program itself started in its converter mode as a
// child in a process group of its own, given the request on stdin and 60 seconds to answer on stdout.
// A child that was started has always ended and been waited for when the call returns.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::documents {

inline constexpr std::chrono::milliseconds kOfficeConversionLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kOfficeConversionPoll = std::chrono::milliseconds(50);
inline constexpr const char* kOfficeConverterArgument = "--internal-office-preview-converter";

// Blocking: run it on a blocking worker. The warnings of a conversion that left a regular file at
// output_path, or the error text for the user (the Error's message).
Result<std::vector<std::string>> convert_office_in_child(const std::filesystem::path& input_path,
                                                         const std::filesystem::path& output_path);

// The same with the program, its one argument and the time limit given, so a test can run a stand-in
// child with a short limit. The error texts are the same (the time-out text names the 60 seconds).
Result<std::vector<std::string>> convert_office_in_child(const std::filesystem::path& input_path,
                                                         const std::filesystem::path& output_path,
                                                         const std::filesystem::path& program,
                                                         const std::string& argument,
                                                         std::chrono::milliseconds limit);

}  // namespace tarvo::documents
