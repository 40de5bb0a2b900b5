#pragma once
// nginx (Debian's nginx-light, one worker) on a held loopback port, from a folder of its own: the anchor
// server of the download and HTTP benchmarks, a C server that neither limits the client nor shares its
// threads. Plain HTTP or HTTPS; the server block's own lines (its locations) are the caller's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "bench_support.h"
#include "platform/process.h"

namespace tarvo::bench {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";

// The certificate and key of an HTTPS anchor.
struct NginxTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class NginxAnchor {
 public:
  // `work` holds its configuration and logs; `server_lines` go inside its server block.
  NginxAnchor(const std::filesystem::path& work, const std::string& server_lines,
              const std::optional<NginxTls>& tls = std::nullopt)
      : dir_(work) {
    std::filesystem::create_directories(dir_ / "tmp");
    // The worker reads the files as whoever the master runs as: a root master would hand them to nobody.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    const std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << user << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << d << "/tmp;\n"
         << "  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path "
         << d << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << held_.port << (tls ? " ssl" : "") << ";\n";
    if (tls)
      conf << "    ssl_certificate " << tls->certificate.string() << ";\n    ssl_certificate_key "
           << tls->key.string() << ";\n";
    conf << server_lines << "  }\n}\n";
    conf.close();
    auto child = platform::Command(kNginxProgram)
                     .args({"-p", d, "-c", d + "/nginx.conf"})
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::discard)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    if (child) child_.emplace(std::move(*child));
  }
  ~NginxAnchor() {
    if (child_) (void)child_->kill_tree();
  }
  NginxAnchor(const NginxAnchor&) = delete;
  NginxAnchor& operator=(const NginxAnchor&) = delete;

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

// Serves the folder `www` at /files/ over HTTPS.
class NginxTlsFolder : public NginxAnchor {
 public:
  NginxTlsFolder(const std::filesystem::path& work, const std::filesystem::path& www,
                 const std::filesystem::path& certificate, const std::filesystem::path& key)
      : NginxAnchor(work,
                    "    sendfile on;\n    location /files/ { alias " + www.string() +
                        "/; default_type application/octet-stream; }\n",
                    NginxTls{certificate, key}) {}
};

}  // namespace tarvo::bench
