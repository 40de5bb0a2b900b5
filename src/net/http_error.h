#pragma once
// HttpError: a failed HTTP exchange. It is an Error (message plus causes, never the URL, since tokens
// travel in paths), and it also tells what failed and when, so callers can decide on retries and write
// the flags of a failure without parsing texts.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::net {

enum class HttpErrorKind {
  builder,    // the request could not be built (bad URL, unreadable body file, bad proxy setting)
  connect,    // no connection: resolution, TCP, proxy tunnel or TLS handshake
  send,       // the connection failed while sending the request or waiting for the answer head
  timeout,    // a deadline passed (connect, head, idle chunk or the whole request)
  read,       // the connection failed while the answer body was being read
  decode,     // the answer body could not be decoded (charset, JSON, ...)
  redirect,   // redirects could not be followed (too many: a loop)
  too_large,  // the answer is larger than the limit set for it
  cancelled,  // cancelled by its token or by the caller
  status,     // the answer has an error status (only from error_for_status)
  malformed,  // the answer's head is no well-formed HTTP (a NUL, a bad field, conflicting lengths)
};

// Where in the exchange the failure happened.
enum class HttpStage { build, connect, send, body };

class HttpError : public Error {
 public:
  HttpError() = default;
  HttpError(HttpErrorKind kind, HttpStage stage, std::string message, std::vector<std::string> causes = {});

  static HttpError decode(std::string detail);
  static HttpError cancelled();
  // The peer answered with a head that is not well-formed; `detail` says what was wrong.
  static HttpError malformed(std::string detail);

  HttpErrorKind kind() const { return kind_; }
  HttpStage stage() const { return stage_; }

  bool is_timeout() const { return kind_ == HttpErrorKind::timeout; }
  bool is_connect() const { return stage_ == HttpStage::connect; }
  // Failed before the answer head arrived (connecting included).
  bool is_request() const { return stage_ == HttpStage::connect || stage_ == HttpStage::send; }
  bool is_body() const { return stage_ == HttpStage::body && kind_ != HttpErrorKind::decode; }
  bool is_decode() const { return kind_ == HttpErrorKind::decode; }
  bool is_cancelled() const { return kind_ == HttpErrorKind::cancelled; }
  bool is_malformed() const { return kind_ == HttpErrorKind::malformed; }
  // The peer could not be reached or the connection broke off: no connection (refused, name, proxy,
  // TLS), a reset or a close while sending or receiving, or a deadline passed. Not an answer of the peer,
  // nor a request that could not be built, a body that could not be decoded, or a cancel.
  bool is_unreachable() const {
    return kind_ == HttpErrorKind::connect || kind_ == HttpErrorKind::send || kind_ == HttpErrorKind::read ||
           kind_ == HttpErrorKind::timeout;
  }
  // The error status for `status` errors.
  std::optional<int> status() const { return status_; }
  // The request URL, kept apart from the texts; callers decide whether it may be shown.
  const std::string& url() const { return url_; }

  HttpError& with_status(int code) {
    status_ = code;
    return *this;
  }
  HttpError& with_url(std::string url) {
    url_ = std::move(url);
    return *this;
  }

 private:
  HttpErrorKind kind_ = HttpErrorKind::builder;
  HttpStage stage_ = HttpStage::build;
  std::optional<int> status_;
  std::string url_;
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

const char* to_string(HttpErrorKind kind);

}  // namespace tarvo::net
