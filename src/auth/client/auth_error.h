#pragma once
// Failures of account requests and of the session-key call, told apart by kind, never by text:
//   - api: the account service refused the request (status outside 200-299), with an AuthApiError;
//   - session_required: no usable login (the user has to sign in again);
//   - other: transport failures, malformed answers, storage and lock failures.
// The text of every kind is its message (for an AuthApiError the sentence chosen for the user).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/result.h"

namespace tarvo::auth::client {

struct AuthApiError {
  std::uint16_t status = 0;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;
  bool operator==(const AuthApiError&) const = default;
};

class AuthError : public Error {
 public:
  enum class Kind { other, api, session_required };

  AuthError() = default;
  // Any other failure, its message and causes kept.
  AuthError(Error error) : Error(std::move(error)) {}  // NOLINT: every Error is an `other` failure
  explicit AuthError(AuthApiError api) : Error(api.message), kind_(Kind::api), api_(std::move(api)) {}

  static AuthError session_required(std::string message) {
    AuthError e{Error(std::move(message))};
    e.kind_ = Kind::session_required;
    return e;
  }

  Kind kind() const { return kind_; }
  bool is_session_required() const { return kind_ == Kind::session_required; }
  const std::optional<AuthApiError>& api() const { return api_; }
  // The HTTP status of a refusal by the account service.
  std::optional<std::uint16_t> api_status() const {
    return api_ ? std::optional<std::uint16_t>(api_->status) : std::nullopt;
  }

 private:
  Kind kind_ = Kind::other;
  std::optional<AuthApiError> api_;
};

template <class T>
using AuthResult = tl::expected<T, AuthError>;

inline tl::unexpected<AuthError> auth_fail(AuthError error) {
  return tl::unexpected<AuthError>(std::move(error));
}

// The refusal of an account request, from its status and its body read as text ("" when unreadable):
// code, message (translated where the service's text is a known one, else from the status) and retry wait.
AuthError auth_api_error_from_response(std::uint16_t status, std::string_view body);
AuthApiError auth_api_error_value(std::uint16_t status, std::string_view body);

// "服务器响应格式异常: " followed by the cause's text.
Error auth_response_format_error(const Error& cause);

}  // namespace tarvo::auth::client
