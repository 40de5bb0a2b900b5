/*
 * Turns the parts of an HTTP failure into nested errors. The constructor links a flat list of
 * causes into one chain for the base class and keeps kind and stage beside it; the factories call
 * it with fixed values. Status and URL stay unset until a caller adds them.
 */
#include "net/http_error.h"

namespace tarvo::net {

namespace {
Error chain(std::string message, const std::vector<std::string>& causes) {
  if (causes.empty()) return Error(std::move(message));
  // Built from the innermost cause outwards: for causes {a, b}, b is wrapped by a, and a by the
  // message. The empty list has returned above, so size() - 1 cannot wrap.
  Error inner(causes.back());
  for (std::size_t i = causes.size() - 1; i-- > 0;) inner = Error(causes[i], inner);
  return Error(std::move(message), inner);
}
}  // namespace

HttpError::HttpError(HttpErrorKind kind, HttpStage stage, std::string message,
                     std::vector<std::string> causes)
    : Error(chain(std::move(message), causes)), kind_(kind), stage_(stage) {}

HttpError HttpError::decode(std::string detail) {
  std::vector<std::string> causes;
  // An empty detail adds no cause, which keeps a blank link out of the chain.
  if (!detail.empty()) causes.push_back(std::move(detail));
  return HttpError(HttpErrorKind::decode, HttpStage::body, "error decoding response body", std::move(causes));
}

HttpError HttpError::malformed(std::string detail) {
  // Stage send makes is_request() true as well.
  return HttpError(HttpErrorKind::malformed, HttpStage::send, "malformed answer head", {std::move(detail)});
}

HttpError HttpError::cancelled() {
  return HttpError(HttpErrorKind::cancelled, HttpStage::send, "request cancelled");
}

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::builder:
      return "builder";
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::send:
      return "send";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::read:
      return "read";
    case HttpErrorKind::decode:
      return "decode";
    case HttpErrorKind::redirect:
      return "redirect";
    case HttpErrorKind::too_large:
      return "too_large";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::malformed:
      return "malformed";
    case HttpErrorKind::status:
      return "status";
  }
  return "unknown";
}

}  // namespace tarvo::net
