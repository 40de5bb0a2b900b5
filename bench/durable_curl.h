#pragma once
// The durable `curl -o` anchor of the download benchmarks: curl writes the file, then the file is synced
// to the disk, as ours syncs its file before the rename. The caller times the two together.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvo::bench {

// fsync of the file at `target`.
inline bool sync_file(const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// `curl -s -f -o target` with `options` (the URL among them); false when it fails.
inline bool curl_to_file(const std::filesystem::path& target, const std::vector<std::string>& options) {
  platform::Command curl("curl");
  curl.args({"-s", "-f", "-o", target.string()});
  for (const auto& o : options) curl.arg(o);
  curl.set_stdin(platform::Stdio::discard).set_stdout(platform::Stdio::discard);
  curl.set_stderr(platform::Stdio::discard);
  auto r = curl.output();
  return r && r->status.success();
}

// The anchor: curl_to_file, then the fsync of its file.
inline bool curl_then_fsync(const std::filesystem::path& target, const std::vector<std::string>& options) {
  return curl_to_file(target, options) && sync_file(target);
}

}  // namespace tarvo::bench
