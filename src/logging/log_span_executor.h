#pragma once
// An executor adaptor that enters a span around every function it runs, so the span's trace context follows
// asynchronous work across threads. A coroutine spawned on it carries the span on every resume:
//
//   auto span = tarvo::logging::Span::make("turn", Level::info, "app_lib::log_context");
//   asio::co_spawn(tarvo::logging::with_span(span, pool.get_executor()), run_turn(), asio::detached);
//
// Handlers of I/O objects created inside the coroutine (from co_await asio::this_coro::executor) run
// through it as well.
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "logging/log_span.h"

namespace tarvo::logging {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Span span, Inner inner) : span_(std::move(span)), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      auto entered = span.enter();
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
    return SpanExecutor<Required>(span_, boost::asio::require(inner_, property));
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& property) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return SpanExecutor<Preferred>(span_, boost::asio::prefer(inner_, property));
  }

  const Span& span() const { return span_; }
  const Inner& inner() const { return inner_; }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  Span span_;
  Inner inner_;
};

template <class Inner>
SpanExecutor<Inner> with_span(Span span, Inner inner) {
  return SpanExecutor<Inner>(std::move(span), std::move(inner));
}

}  // namespace tarvo::logging
