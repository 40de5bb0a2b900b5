#include "common/async/select.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarvo::async::detail {

std::vector<std::size_t> random_order(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvo::async::detail
