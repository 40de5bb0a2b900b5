#pragma once
// Runs a built program as a child process with real pipes, a time limit and its exit status.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

// Path of a program or folder this build made (tarvo, tarvo_web_api, the npm installs test-mcp, ...).
std::filesystem::path built_program(const std::string& name);

struct ChildRun {
  std::vector<std::string> args;  // after the program path; may hold empty strings
  std::string stdin_data{};       // written, then stdin is closed
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env{};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct ChildResult {
  std::optional<int> exit_code;  // none when killed by a signal
  std::optional<int> signal;
  bool timed_out = false;  // killed because it ran past the time limit
  std::string out;
  std::string err;
};

// Starts `program` (posix_spawn), feeds stdin, collects stdout and stderr until it ends or the time limit
// passes (then it is killed). Throws std::runtime_error when the child cannot be started.
ChildResult run_child(const std::filesystem::path& program, const ChildRun& run);

}  // namespace tarvo::testing
