/*
 * Prepares what an install test needs on disk and over HTTPS. The steps build on each other:
 * make_stub_tree writes the files, pack_tree archives them, sha256_of hashes the finished archive,
 * and ArtifactServer gives out URLs for a folder. The helpers start tar, sha256sum and python3 as
 * child processes, so these must be present on the host.
 */
#pragma once
// Shared peers of the managed-runtime tests: the loopback HTTPS artifact server (Python's http.server with
// the test CA, trusted through SSL_CERT_FILE) and stub runtime trees packed with Debian's tar.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/test_tls.h"
#include "tarvo_build_paths.h"

namespace tarvo::test::runtime_fixture {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is set. Setting the mode explicitly makes it independent of the umask.
inline void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first element is the program, so the list must not be empty. A program that cannot be
// started and one that exits with an error both give false.
inline bool run(const std::vector<std::string>& argv) {
  platform::Command c(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
  auto r = c.output();
  return r && r->status.success();
}

// The seven executables, each answering "--version".
inline void make_stub_tree(const fs::path& tree, bool with_cloudflared = true) {
  const char* script = "#!/bin/sh\necho \"stub 1.0\"\n";
  for (const char* rel : {"node/bin/node", "node/bin/npm", "node/bin/npx", "python/bin/python3", "uv/bin/uv", "uv/bin/uvx"})
    write_file(tree / rel, script, fs::perms(0755));
  if (with_cloudflared) write_file(tree / "cloudflared/cloudflared", script, fs::perms(0755));
}

// The -C option makes the member names relative to the tree, so "node" and its siblings sit at the
// top of the archive. Folders that are absent are left out, since tar would fail on a missing
// name.
inline fs::path pack_tree(const fs::path& tree, const fs::path& archive) {
  std::vector<std::string> argv = {"tar", "czf", archive.string(), "-C", tree.string()};
  for (const char* d : {"node", "python", "uv", "cloudflared"})
    if (fs::exists(tree / d)) argv.push_back(d);
  EXPECT_TRUE(run(argv)) << "tar czf failed";
  return archive;
}

inline std::string sha256_of(const fs::path& p) {
  auto r = platform::Command("sha256sum").arg(p.string()).output();
  if (!r || !r->status.success()) return {};
  // sha256sum prints the 64 hex digits first and the file name after them. A failed run returns an
  // empty string above.
  return r->out.substr(0, 64);
}

// Check ok() before calling url(), which reads the port from program_ and needs it to be set. It
// stays empty when the certificates could not be made or the server did not start.
class ArtifactServer {
 public:
  explicit ArtifactServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    certs_ = make_test_certificates(dir / "tls");
    if (!certs_.ok) return;
    const std::string script = std::string(TARVO_SOURCE_DIR) + "/tests/support/runtime_artifact_server.py";
    program_ = LoopbackProgram::start([&](std::uint16_t port) {
      return platform::Command("python3")
          .args({script, std::to_string(port), certs_.server_cert.string(), certs_.server_key.string(), dir_.string()})
          .set_stdin(platform::Stdio::discard)
          .set_stdout(platform::Stdio::discard)
          .set_stderr(platform::Stdio::discard);
    });
  }
  bool ok() const { return program_.has_value(); }
  const TestCertificates& certs() const { return certs_; }
  // https://localhost:<port><path>: "localhost:<port>" passes the trusted-URL rule.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(program_->port()) + path;
  }
  std::string requests() const { return read_file(dir_ / "requests.log"); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  TestCertificates certs_;
  std::optional<LoopbackProgram> program_;
};

}  // namespace tarvo::test::runtime_fixture
