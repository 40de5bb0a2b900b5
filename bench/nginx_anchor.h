#pragma once
// nginx (Debian's nginx-light, one worker) serving a folder over loopback HTTPS on a held port, from a
// folder of its own: the anchor server of the download benchmarks, a C server that neither limits the
// client nor shares its threads.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "bench_support.h"
#include "platform/process.h"

namespace tarvo::bench {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";

class NginxTlsFolder {
 public:
  // Serves `www` at /files/ with the certificate and key given; `work` holds its configuration and logs.
  NginxTlsFolder(const std::filesystem::path& work, const std::filesystem::path& www,
                 const std::filesystem::path& certificate, const std::filesystem::path& key)
      : dir_(work) {
    std::filesystem::create_directories(dir_ / "tmp");
    // The worker reads the files as whoever the master runs as: a root master would hand them to nobody.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << user << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << d << "/tmp;\n"
        << "  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
        << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << held_.port << " ssl;\n    ssl_certificate "
        << certificate.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
        << "    location /files/ { alias " << www.string() << "/; default_type application/octet-stream; }\n"
        << "  }\n}\n";
    auto child = platform::Command(kNginxProgram)
                     .args({"-p", d, "-c", d + "/nginx.conf"})
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::discard)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    if (child) child_.emplace(std::move(*child));
  }
  ~NginxTlsFolder() {
    if (child_) (void)child_->kill_tree();
  }
  NginxTlsFolder(const NginxTlsFolder&) = delete;
  NginxTlsFolder& operator=(const NginxTlsFolder&) = delete;

  std::uint16_t port() const { return held_.port; }
  bool running() {
    if (!child_) return false;
    auto ended = child_->try_wait();
    return ended && !*ended;
  }

 private:
  std::filesystem::path dir_;
  HeldPort held_;
  std::optional<platform::Child> child_;
};

}  // namespace tarvo::bench
