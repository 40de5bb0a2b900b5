#pragma once
// select: runs several awaitables at once; when the first one finishes, the others are aborted and
// awaited, and the answer is a variant whose index names the branch. If several branches finished by
// themselves by then, priority decides: the order listed (select_biased) or a fresh random order on each
// call (select_random, so that no always-ready branch starves the others). A void branch gives
// std::monostate. A chosen branch that threw has its exception rethrown. The value of a branch that
// finished but was not chosen is dropped; for channels see Receiver::ready().
//
//   auto r = co_await select_biased(cancelled(token), rx.receive(), sleep_for(30s));
//   switch (r.index()) { case 0: ...stop; case 1: ...std::get<1>(r); case 2: ...idle }
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <memory>
#include <mutex>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/task.h"
#include "common/async/waiter.h"

namespace tarvo::async {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A random permutation of 0..n-1 for select_random.
std::vector<std::size_t> random_order(std::size_t n);
bool is_abort(const std::exception_ptr& e);

template <class T, class Slot>
Task<void> select_branch(Task<T> task, Slot& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(task));
  }
}

// The branches of one select: they run on one strand, where their ends are recorded and the others'
// cancellation is emitted (Asio's cancellation signals are not thread-safe).
struct SelectGroup {
  explicit SelectGroup(Executor ex, std::size_t n);
  asio::strand<Executor> strand;
  std::vector<asio::cancellation_signal> signals;
  std::mutex mutex;
  std::vector<std::exception_ptr> errors;
  std::size_t remaining;
  std::optional<std::size_t> first;  // position of the first branch to end
  std::shared_ptr<Waiter> done;      // woken when every branch has ended
};

// Starts `branches` (in that order) on the group's strand.
void launch_select(const std::shared_ptr<SelectGroup>& group, std::vector<Task<void>> branches);
// Aborts every branch still running.
void abort_select(const std::shared_ptr<SelectGroup>& group);
// Waits until every branch has ended, aborting them all if this wait is aborted (and then rethrowing).
Task<void> await_select(std::shared_ptr<SelectGroup> group);

template <class... Ts, std::size_t... I>
Task<std::variant<SelectValue<Ts>...>> select_impl(std::vector<std::size_t> order, std::index_sequence<I...>,
                                                   Task<Ts>... tasks) {
  using Out = std::variant<SelectValue<Ts>...>;
  std::tuple<std::optional<SelectValue<Ts>>...> slots;
  std::array<std::optional<Task<void>>, sizeof...(Ts)> branches;
  ((branches[I].emplace(select_branch(std::move(tasks), std::get<I>(slots)))), ...);

  auto group = std::make_shared<SelectGroup>(co_await asio::this_coro::executor, sizeof...(Ts));
  std::vector<Task<void>> ordered;
  ordered.reserve(sizeof...(Ts));
  for (auto b : order) ordered.push_back(std::move(*branches[b]));
  launch_select(group, std::move(ordered));
  co_await await_select(group);

  std::array<bool, sizeof...(Ts)> filled{std::get<I>(slots).has_value()...};
  const auto& errors = group->errors;
  // Walk in priority order; the first branch that ended by itself (a value, or an exception other than
  // the abort we caused) is chosen. The first to end always qualifies.
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    std::size_t b = order[pos];
    bool chosen = filled[b] || (errors[pos] && (pos == *group->first || !is_abort(errors[pos])));
    if (!chosen) continue;
    if (!filled[b]) std::rethrow_exception(errors[pos]);
    std::optional<Out> out;
    ((b == I ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots))) : (void)0), ...);
    co_return std::move(*out);
  }
  std::rethrow_exception(errors[*group->first]);
}

}  // namespace detail

template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_biased(Task<Ts>... tasks) {
  std::vector<std::size_t> order(sizeof...(Ts));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return detail::select_impl<Ts...>(std::move(order), std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_random(Task<Ts>... tasks) {
  return detail::select_impl<Ts...>(detail::random_order(sizeof...(Ts)), std::index_sequence_for<Ts...>{},
                                    std::move(tasks)...);
}

}  // namespace tarvo::async
