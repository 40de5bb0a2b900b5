#pragma once
// Result and Error: every fallible operation returns Result<T>. An Error carries its own message and the
// chain of causes below it (outermost first), so callers can add context without losing the root cause.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarvo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause) : message_(std::move(message)) {
    causes_.reserve(cause.causes_.size() + 1);
    causes_.push_back(cause.message_);
    causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
    os_code_ = cause.os_code_;
  }

  // An error that came from the operating system; the code stays available to callers that react to it.
  static Error os(std::string message, int code) {
    Error e(std::move(message));
    e.os_code_ = code;
    return e;
  }

  const std::string& message() const { return message_; }
  // Causes below this error, outermost first (the last one is the root cause).
  const std::vector<std::string>& causes() const { return causes_; }
  std::optional<int> os_code() const { return os_code_; }

  // A new error whose message is `outer` and whose first cause is this error.
  Error context(std::string outer) const { return Error(std::move(outer), *this); }

  // "message: cause1: cause2" - the usual one-line form for logs and answers.
  std::string full_text() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error& other) const {
    return message_ == other.message_ && causes_ == other.causes_;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<int> os_code_;
};

// A thin class over tl::expected whose only addition is [[nodiscard]]: a dropped Result is a dropped
// failure, so the compiler reports it (the build turns that warning into an error). A deliberate drop is
// spelled `(void)call();` with a comment saying why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Everything tl::expected accepts (a value, an unexpected, another expected).
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_assignable_v<Base&, U &&>)
  Result& operator=(U&& value) {
    Base::operator=(std::forward<U>(value));
    return *this;
  }

  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  // A value or an unexpected compares as with tl::expected (whose own forms would be ambiguous here).
  template <class U>
  requires(!std::is_base_of_v<Base, U>)
  friend bool operator==(const Result& a, const U& other) {
    return static_cast<const Base&>(a) == other;
  }
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace tarvo
