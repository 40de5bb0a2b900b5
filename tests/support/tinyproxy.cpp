#include "support/tinyproxy.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace tarvo::test {

TinyProxy::TinyProxy(Options options) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("tinyproxy-{}-{:x}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  const std::filesystem::path conf_path = dir_ / "tinyproxy.conf";
  program_ = LoopbackProgram::start([&](std::uint16_t port) {
    {
      std::ofstream conf(conf_path);
      conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
           << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
           << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n";
      for (auto p : options.connect_ports) conf << "ConnectPort " << p << "\n";
      if (options.basic_auth)
        conf << "BasicAuth " << options.basic_auth->first << " " << options.basic_auth->second << "\n";
    }
    // Its own log file tells what it did; inheriting the test's output would keep the runner's pipe open
    // (and a crashed test looking hung) for as long as the proxy lives.
    return platform::Command("tinyproxy")
        .args({"-d", "-c", conf_path.string()})
        .set_stdin(platform::Stdio::discard)
        .set_stdout(platform::Stdio::discard)
        .set_stderr(platform::Stdio::discard);
  });
}

TinyProxy::~TinyProxy() {
  program_.reset();  // the proxy stops before its folder goes
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TinyProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string TinyProxy::log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvo::test
