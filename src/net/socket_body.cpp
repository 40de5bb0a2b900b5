/*
 * Moves a body together with the ownership of its descriptor, so that one object at a time closes
 * it.
 */
#include "net/socket_body.h"

#include <unistd.h>

namespace tarvo::net {

HttpSocketBody::HttpSocketBody(HttpSocketBody&& other) noexcept
    : fd(other.release()),
      remaining(other.remaining),
      before(std::move(other.before)),
      still_allowed(std::move(other.still_allowed)) {}

HttpSocketBody& HttpSocketBody::operator=(HttpSocketBody&& other) noexcept {
  // Without this test, moving a body onto itself would close the descriptor it then keeps.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
    remaining = other.remaining;
    before = std::move(other.before);
    still_allowed = std::move(other.still_allowed);
  }
  return *this;
}

HttpSocketBody::~HttpSocketBody() {
  if (fd >= 0) ::close(fd);
}

}  // namespace tarvo::net
