#pragma once
// A stand-in for an outside program the server starts (the keep-awake inhibitor, the opener): a shell
// script that appends "<pid> <arguments>" to a log and then either ends or stays until it is killed.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace tarvo::web_api::test {

class RecordingProgram {
 public:
  // `stays`: the script then waits until it is killed, as the inhibitor does.
  RecordingProgram(const std::filesystem::path& dir, const std::string& name, bool stays)
      : script_(dir / name), log_(dir / (name + ".log")) {
    std::filesystem::create_directories(dir);
    std::ofstream out(script_);
    out << "#!/bin/sh\necho \"$$ $*\" >> '" << log_.string() << "'\n";
    if (stays) out << "exec sleep 100000\n";
    out.close();
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& path() const { return script_; }

  // One entry per start: its pid and its arguments.
  struct Start {
    int pid = 0;
    std::string args;
  };
  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::istringstream lines(tarvo::testing::read_text_file(log_));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      out.push_back(
          {std::stoi(line.substr(0, space)), space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return out;
  }

  static bool running(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

 private:
  std::filesystem::path script_;
  std::filesystem::path log_;
};

}  // namespace tarvo::web_api::test
