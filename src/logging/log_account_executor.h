#pragma once
// An executor adaptor that enters an account (log_account.h) around every function it runs, so the lines
// of work done for an account name it on whatever thread the work resumes:
//
//   async::spawn(tarvo::logging::with_log_account(owner, executor), run_task());
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "logging/log_account.h"

namespace tarvo::logging {

// An executor adaptor that enters an account around every function it runs, so the lines of work done for
// an account name it on whatever thread it resumes.
template <class Inner>
class LogAccountExecutor {
 public:
  LogAccountExecutor(std::shared_ptr<const std::string> account, Inner inner)
      : account_(std::move(account)), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([account = account_, f = std::forward<F>(f)]() mutable {
      LogAccountEntry entered(account);
      std::move(f)();
    });
  }

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& property) const {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& property) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return LogAccountExecutor<Required>(account_, boost::asio::require(inner_, property));
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& property) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return LogAccountExecutor<Preferred>(account_, boost::asio::prefer(inner_, property));
  }

  friend bool operator==(const LogAccountExecutor& a, const LogAccountExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.account_ == b.account_;
  }
  friend bool operator!=(const LogAccountExecutor& a, const LogAccountExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<const std::string> account_;
  Inner inner_;
};

template <class Inner>
LogAccountExecutor<Inner> with_log_account(std::string account, Inner inner) {
  return LogAccountExecutor<Inner>(std::make_shared<const std::string>(std::move(account)), std::move(inner));
}

}  // namespace tarvo::logging
