/*
 * Downloads one snapshot in a single coroutine: it opens the response stream, turns away any
 * status outside 200 to 299, gathers the body chunk by chunk and passes the complete text to a
 * blocking task for hashing and parsing. Nothing is stored here; the caller gets either the parsed
 * snapshot or an error that carries the URL.
 */
#include "runtime/employee/template_fetch.h"

#include <algorithm>
#include <memory>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::runtime::employee {

namespace {

// Comparing the sizes first also keeps std::equal, which is given no end for `b`, from reading
// past it.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The checks of a complete body, off the I/O thread (hashing and strict parsing).
Result<TemplateSnapshot> check_body(const std::string& url, const std::string& expected,
                                    const std::string& body) {
  if (!expected.empty()) {
    // The digest covers the body exactly as received and is checked before parsing, so altered
    // bytes are reported as a mismatch even when they are also bad JSON.
    const std::string actual = sha256_hex(body);
    if (!same_ignoring_ascii_case(actual, expected))
      return fail("sha256 mismatch for " + url + ": expected " + expected + ", got " + actual);
  }
  auto snapshot = deserialize_TemplateSnapshot(body);
  if (!snapshot) return fail(Error("parsing snapshot from " + url, snapshot.error()));
  return snapshot;
}

}  // namespace

async::Task<Result<TemplateSnapshot>> fetch_template_snapshot(net::HttpClient client, std::string url,
                                                              std::string expected_sha256,
                                                              std::chrono::milliseconds limit) {
  auto request = net::HttpRequest::get(url);
  request.timeout = limit;
  auto stream = co_await net::async_open_stream(client, std::move(request));
  if (!stream) co_return fail(Error("GET " + url, stream.error()));
  const int status = stream->status();
  if (status < 200 || status > 299)
    co_return fail("package HTTP " + net::status_text(status) + " from " + url);
  std::string body;
  while (true) {
    auto chunk = co_await net::async_next_chunk(*stream);
    if (!chunk) co_return fail(Error("reading body from " + url, chunk.error()));
    // Two layers: a failed outer result is a broken transfer, while an empty inner value is the
    // normal end of the body.
    if (!*chunk) break;
    body += **chunk;
  }
  // Named locals: g++ 12 mishandles lambda temporaries inside a co_return co_await expression.
  auto shared_body = std::make_shared<const std::string>(std::move(body));
  // The task owns copies of the URL and digest and shares the body, so it refers to nothing in
  // this coroutine's frame, and copying the lambda does not copy the body.
  auto check = [url, expected_sha256, shared_body] { return check_body(url, expected_sha256, *shared_body); };
  Result<TemplateSnapshot> checked = co_await async::run_blocking(std::move(check));
  co_return checked;
}

async::Task<Result<TemplateSnapshot>> download_template_snapshot(net::HttpClient client, std::string url,
                                                                 std::string expected_sha256) {
  co_return co_await fetch_template_snapshot(std::move(client), std::move(url), std::move(expected_sha256));
}

}  // namespace tarvo::runtime::employee
