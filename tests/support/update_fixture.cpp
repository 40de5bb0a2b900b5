/*
 * Serves update manifests and packages over a test HTTP server, with failures that tests script in
 * advance. Tests fill `packages_` through the setters, and the wildcard route sends each package
 * request to serve_package, which reads the same map, so both sides hold `mutex_`. A request takes
 * at most one fault from the front of its package's queue; once the queue is empty, packages are
 * served normally, with resumption by Range.
 */
#include "support/update_fixture.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo::test {
namespace {

constexpr std::string_view kPackagePrefix = "/packages/";

// The first byte of "bytes=N-", none without one.
std::optional<std::uint64_t> range_start(const std::string& header) {
  // Only open-ended ranges count: "bytes=500-" gives 500, while "bytes=0-99" gives none and the
  // whole package is served. An empty header fails the prefix test first, so back() is never
  // called on it.
  if (header.rfind("bytes=", 0) != 0 || header.back() != '-') return std::nullopt;
  try {
    // Drops the six characters of the prefix and the final dash. For "bytes=-" nothing is left,
    // stoull throws and the result is none.
    return std::stoull(header.substr(6, header.size() - 7));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

UpdateFixture::UpdateFixture() {
  server_.route(
      "GET", std::string(kPackagePrefix) + "*",
      [this](const TestRequest& request, TestExchange& exchange) { serve_package(request, exchange); });
}

void UpdateFixture::set_manifest(const std::string& channel, int status, std::string body) {
  // Every channel name other than "beta" gets the stable path.
  const std::string path = channel == "beta" ? "/tarvo/beta/update.json" : "/tarvo/update.json";
  server_.route("GET", path, HttpTestServer::text(status, std::move(body), "application/json"));
}

std::string UpdateFixture::manifest(std::string_view version, std::string_view url,
                                    std::string_view signature, std::string_view notes) {
  nlohmann::json j = {{"version", version},
                      {"pub_date", "2026-12-01T08:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  if (!notes.empty()) j["notes"] = notes;
  return j.dump();
}

void UpdateFixture::set_package(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  // An existing entry keeps its queued faults, so faults may be scripted before or after the
  // contents are set.
  auto& p = packages_[name];
  p.size = bytes.size();
  p.bytes = std::move(bytes);
  p.generated = false;
}

void UpdateFixture::set_generated_package(const std::string& name, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  auto& p = packages_[name];
  // A generated package stores only its size; its bytes are computed while it is sent, so a huge
  // one costs no memory here.
  p.bytes.clear();
  p.size = size;
  p.generated = true;
}

void UpdateFixture::script_faults(const std::string& name, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  auto& p = packages_[name];
  p.faults.assign(faults.begin(), faults.end());
}

std::string UpdateFixture::package_url(std::string_view name) const {
  return server_.url(std::string(kPackagePrefix) + std::string(name));
}

std::vector<TestRequest> UpdateFixture::package_requests(std::string_view name) const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path == std::string(kPackagePrefix) + std::string(name)) out.push_back(r);
  return out;
}

void UpdateFixture::serve_package(const TestRequest& request, TestExchange& exchange) {
  const std::string name = request.path.substr(kPackagePrefix.size());
  std::uint64_t size = 0;
  bool generated = false;
  std::string bytes;
  std::optional<Fault> fault;
  {
    // Everything needed is copied out under the lock, which is released before the transfer, so a
    // slow client does not hold up the setters or other requests.
    std::lock_guard lock(mutex_);
    auto it = packages_.find(name);
    if (it == packages_.end()) {
      exchange.respond(404, "no such package");
      return;
    }
    size = it->second.size;
    generated = it->second.generated;
    if (!generated) bytes = it->second.bytes;
    if (!it->second.faults.empty()) {
      fault = it->second.faults.front();
      it->second.faults.pop_front();
    }
  }
  // Writes bytes [from, to) of the package, in pieces of at most 256 KiB.
  auto write_range = [&](std::uint64_t from, std::uint64_t to) {
    std::string piece;
    while (from < to) {
      const std::uint64_t n = std::min<std::uint64_t>(to - from, 256 * 1024);
      if (generated) {
        piece.resize(n);
        // The byte depends on its absolute offset, so a resumed download gets the same bytes as an
        // uninterrupted one.
        for (std::uint64_t i = 0; i < n; ++i) piece[i] = generated_byte(from + i);
      } else {
        piece.assign(bytes, from, n);
      }
      if (!exchange.write_raw(piece)) return false;
      from += n;
    }
    return true;
  };
  auto start = range_start(request.header("Range"));
  if (fault == Fault::status_503) return exchange.respond(503, "try later");
  if (fault == Fault::status_404) return exchange.respond(404, "gone");
  // An error page of its own: its length says nothing of the package's.
  if (fault == Fault::status_416) return exchange.respond(416, "<html>range not satisfiable</html>");
  // Half the package as a properly ended chunked 200: no Content-Length reveals that the rest is
  // missing.
  if (fault == Fault::short_body) {
    if (!exchange.begin_chunked(200)) return;
    std::string half = generated ? std::string() : bytes.substr(0, size / 2);
    if (generated)
      for (std::uint64_t i = 0; i < size / 2; ++i) half.push_back(generated_byte(i));
    if (!half.empty()) (void)exchange.chunk(half);
    (void)exchange.end_chunked();
    return;
  }
  std::uint64_t from = 0;
  int status = 200;
  net::HttpHeaders headers;
  headers.set("Content-Type", "application/gzip");
  headers.set("Accept-Ranges", "bytes");
  if (start && fault != Fault::whole_instead_of_206) {
    if (*start >= size)
      return exchange.respond(416, "", net::HttpHeaders{{"Content-Range", fmt::format("bytes */{}", size)}});
    from = *start;
    status = 206;
    // With the fault, a request from 500 of 1000 is labelled 501-999/1000 while the body still
    // starts at 500.
    const std::uint64_t shown = fault == Fault::wrong_content_range ? from + 1 : from;
    headers.set("Content-Range", fmt::format("bytes {}-{}/{}", shown, size - 1, size));
  }
  if (!exchange.begin_fixed(status, size - from, headers)) return;
  // The headers already promised the full length: from 500 of 1000, 500 bytes are announced, 200
  // are sent and the connection closes.
  if (fault == Fault::cut_at_40_percent) {
    (void)write_range(from, from + (size - from) * 40 / 100);
    exchange.close();
    return;
  }
  (void)write_range(from, size);
}

}  // namespace tarvo::test
