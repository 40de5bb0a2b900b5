/*
 * Maps each registration state to a fixed lowercase literal; the return after the switch covers a
 * value outside the enumerators, so the caller gets text rather than null.
 */
#include "connector/im/shared/registration_state.h"

namespace tarvo::connector::im::shared {

const char* registration_state_text(RegistrationState state) {
  switch (state) {
    case RegistrationState::Waiting:
      return "waiting";
    case RegistrationState::Success:
      return "success";
    case RegistrationState::Fail:
      return "fail";
    case RegistrationState::Expired:
      return "expired";
    case RegistrationState::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace tarvo::connector::im::shared
